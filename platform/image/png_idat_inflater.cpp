#include "platform/image/png_idat_inflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include "platform/image/png_chunk_filter.h"  // read_be32
#include "platform/system/cpu_features.h"

#if PELMORA_X86_PATHS
#include <immintrin.h>
#endif

namespace platform::image {
namespace {

// Input is read in pieces of this size, across chunk boundaries.
constexpr std::size_t kInputBytes = std::size_t{64} << 10;
// How far back a deflate distance reaches.
constexpr std::size_t kWindowBytes = std::size_t{32} << 10;

constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr std::uint8_t kIend[4] = {'I', 'E', 'N', 'D'};
constexpr std::uint8_t kExif[4] = {'e', 'X', 'I', 'f'};

// ISA-L's AVX kernels return with the upper halves of the vector registers in use, and on
// some CPUs every SSE instruction after that waits on them: the unfilter and the shrink
// that follow ran several times slower. One instruction clears them.
#if PELMORA_X86_PATHS
__attribute__((target("avx"))) void clear_upper_vector_halves() { _mm256_zeroupper(); }

// Whatever a test's cap allows: ISA-L chooses its own kernels by the CPU alone.
void after_isal() {
  if (system::cpu_has(system::VectorPath::avx)) clear_upper_vector_halves();
}
#else
void after_isal() {}
#endif

// The chunk checksum of PNG, the reflected CRC-32 of zlib and gzip.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
  const std::uint32_t result = crc32_gzip_refl(crc, bytes, size);
  after_isal();
  return result;
}

}  // namespace

std::uint32_t png_adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count) {
  const std::uint32_t result = isal_adler32(adler, bytes, count);
  after_isal();
  return result;
}

PngIdatInflater::PngIdatInflater(std::FILE* file, std::uint32_t first_length)
    : file_(file),
      state_(std::make_unique<inflate_state>()),
      input_(kInputBytes),
      chunk_left_(first_length),
      chunk_crc_(crc32(0, kIdat, 4)) {
  isal_inflate_init(state_.get());
  window_.reserve(kWindowBytes);
  // The two header bytes are read here, and the Adler-32 after the deflate data is checked
  // here too, so that its sum may be worked out on another thread than the inflate's.
  state_->crc_flag = ISAL_DEFLATE;
}

PngIdatInflater::~PngIdatInflater() = default;

bool PngIdatInflater::start() {
  std::uint8_t header[2];
  std::size_t have = 0;
  while (have < 2) {
    const std::size_t n = read_idat(header + have, 2 - have);
    if (n == 0) return false;
    have += n;
  }
  const unsigned method = header[0] & 0x0F;
  const unsigned window_bits = (header[0] >> 4) + 8;
  const bool preset_dictionary = (header[1] & 0x20) != 0;
  return method == 8 && window_bits <= 15 && !preset_dictionary &&
         (header[0] << 8 | header[1]) % 31 == 0;
}

std::size_t PngIdatInflater::read_idat(std::uint8_t* out, std::size_t capacity) {
  while (chunk_left_ == 0) {
    if (idat_ended_ || failed_) return 0;
    // This chunk's checksum, then the next chunk's header.
    std::uint8_t tail[12];
    if (std::fread(tail, 1, sizeof tail, file_) != sizeof tail || read_be32(tail) != chunk_crc_) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t length = read_be32(tail + 4);
    if (std::memcmp(tail + 8, kIdat, 4) != 0 || length > kMaxPngChunkLength) {
      idat_ended_ = true;
      std::memcpy(next_header_, tail + 4, sizeof next_header_);
      return 0;
    }
    chunk_left_ = length;
    chunk_crc_ = crc32(0, kIdat, 4);
  }
  const std::size_t n = std::min<std::size_t>(capacity, chunk_left_);
  if (std::fread(out, 1, n, file_) != n) {
    failed_ = true;
    return 0;
  }
  chunk_crc_ = crc32(chunk_crc_, out, n);
  chunk_left_ -= static_cast<std::uint32_t>(n);
  return n;
}

bool PngIdatInflater::refill() {
  if (state_->avail_in > 0) return true;
  std::size_t have = 0;
  while (have < input_.size()) {
    const std::size_t n = read_idat(input_.data() + have, input_.size() - have);
    if (n == 0) break;
    have += n;
  }
  if (failed_) return false;
  if (have > 0 && check_.waiting() && !check_.feed(input_.data(), have)) return false;
  state_->next_in = input_.data();
  state_->avail_in = static_cast<std::uint32_t>(have);
  return true;
}

bool PngIdatInflater::begin_block() {
  inflate_state& state = *state_;
  if (state.read_in_length == 0) {
    if (state.avail_in == 0) return false;
    state.read_in = *state.next_in++;
    --state.avail_in;
    state.read_in_length = 8;
  }
  // The header's first bit says whether the block is the last; marked so, ISA-L stops at
  // the block's end.
  last_block_ = (state.read_in & 1) != 0;
  state.read_in |= 1;
  block_begun_ = true;
  return check_.begin_header(state.read_in, state.read_in_length, state.next_in, state.avail_in);
}

void PngIdatInflater::keep_window(const std::uint8_t* end) {
  const auto added = static_cast<std::size_t>(end - unsaved_);
  if (added >= kWindowBytes) {
    window_.assign(end - kWindowBytes, end);
  } else if (added > 0) {
    const std::size_t kept = std::min(window_.size(), kWindowBytes - added);
    window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(kept));
    window_.insert(window_.end(), unsaved_, end);
  }
  unsaved_ = end;
}

bool PngIdatInflater::continue_after_block() {
  inflate_state& state = *state_;
  // The window is the output just made where that is long enough, else the kept one.
  const bool made_enough = static_cast<std::size_t>(state.next_out - unsaved_) >= kWindowBytes;
  if (!made_enough) keep_window(state.next_out);
  const std::uint8_t* const window = made_enough ? state.next_out - kWindowBytes : window_.data();
  const std::size_t window_bytes = made_enough ? kWindowBytes : window_.size();
  // ISA-L takes up again as on a new stream with the output so far as its dictionary, and
  // counts what it makes from here on, so that a distance may reach back exactly as far
  // as there is output.
  state.block_state = ISAL_BLOCK_NEW_HDR;
  state.bfinal = 0;
  // ISA-L only reads the dictionary, whatever its declaration says.
  if (isal_inflate_set_dict(&state, const_cast<std::uint8_t*>(window),
                            static_cast<std::uint32_t>(window_bytes)) != COMP_OK) {
    return false;
  }
  state.total_out = 0;
  block_begun_ = false;
  return true;
}

bool PngIdatInflater::step() {
  inflate_state& state = *state_;
  if (!refill()) return false;
  if (!block_begun_ && state.block_state == ISAL_BLOCK_NEW_HDR && !begin_block()) return false;
  const std::uint32_t in_before = state.avail_in;
  const std::uint32_t out_before = state.avail_out;
  const std::int32_t bits_before = state.read_in_length;
  const int block_before = state.block_state;
  const int status = isal_inflate(&state);
  after_isal();
  if (status < 0) return false;
  const bool moved = state.avail_in != in_before || state.avail_out != out_before ||
                     state.read_in_length != bits_before || state.block_state != block_before;
  if (state.block_state == ISAL_BLOCK_FINISH && !last_block_ && !continue_after_block()) {
    return false;
  }
  // With its input used up, ISA-L may still hold bits of it; a call that does nothing at
  // all means the stream is cut short.
  return moved;
}

bool PngIdatInflater::inflate(std::uint8_t* out, std::size_t bytes) {
  inflate_state& state = *state_;
  while (bytes > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, 1u << 30));
    state.next_out = out;
    state.avail_out = piece;
    unsaved_ = out;
    while (state.avail_out > 0) {
      if (state.block_state == ISAL_BLOCK_FINISH) return false;  // the stream ends too soon
      if (!step()) return false;
    }
    keep_window(out + piece);
    if (keeps_adler_) adler_ = png_adler32(adler_, out, piece);
    out += piece;
    bytes -= piece;
  }
  return true;
}

bool PngIdatInflater::next_stream_byte(std::uint8_t& byte) {
  inflate_state& state = *state_;
  // At the stream's end ISA-L may hold the bytes after it in its bit buffer, behind the
  // bits that fill the last byte of the deflate data.
  if (state.read_in_length % 8 != 0) {
    state.read_in >>= state.read_in_length % 8;
    state.read_in_length -= state.read_in_length % 8;
  }
  if (state.read_in_length >= 8) {
    byte = static_cast<std::uint8_t>(state.read_in);
    state.read_in >>= 8;
    state.read_in_length -= 8;
    return true;
  }
  if (state.avail_in == 0 && !refill()) return false;
  if (state.avail_in == 0) return false;
  byte = *state.next_in++;
  --state.avail_in;
  return true;
}

std::optional<std::uint32_t> PngIdatInflater::finish_stream(std::size_t exif_room) {
  inflate_state& state = *state_;
  std::uint8_t spare[64];
  while (state.block_state != ISAL_BLOCK_FINISH) {
    state.next_out = spare;
    state.avail_out = sizeof spare;
    unsaved_ = spare;
    if (!step()) return std::nullopt;
    if (state.avail_out != sizeof spare) return std::nullopt;  // more data than the image holds
  }
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t byte = 0;
    if (!next_stream_byte(byte)) return std::nullopt;
    stored = stored << 8 | byte;
  }
  // Bytes after the stream's end, in its last chunk or in further IDAT chunks, are
  // ignored by libspng but left to it here, as are empty IDAT chunks after the last.
  if (state.read_in_length != 0 || state.avail_in != 0) return std::nullopt;
  if (!check_.end()) return std::nullopt;
  std::uint8_t more;
  if (read_idat(&more, 1) != 0 || failed_ || !idat_ended_) return std::nullopt;
  if (!ends_with_iend(exif_room)) return std::nullopt;
  return stored;
}

bool PngIdatInflater::finish(std::size_t exif_room) {
  const std::optional<std::uint32_t> stored = finish_stream(exif_room);
  return stored && keeps_adler_ && *stored == adler_;
}

// What libspng would find after the IDAT chunks, given only what it is given: a valid IEND,
// after nothing but whole ancillary chunks. libspng drops every ancillary chunk that it
// finds out of place, malformed, unknown or with a wrong checksum, and keeps EXIF data
// (this is where encoders often put it), failing only on an empty eXIf chunk or one that
// overflows its chunk cache; one within `exif_room` and 1 MiB never does.
bool PngIdatInflater::ends_with_iend(std::size_t exif_room) {
  constexpr std::uint32_t kExifBound = std::uint32_t{1} << 20;
  std::uint8_t header[8];
  std::memcpy(header, next_header_, sizeof header);
  for (;;) {
    const std::uint32_t length = read_be32(header);
    const bool ancillary = (header[4] & 0x20) != 0;
    const bool exif = std::memcmp(header + 4, kExif, 4) == 0;
    const bool passed_over =
        length <= kMaxPngChunkLength &&
        (exif ? length > 0 && length <= kExifBound && length <= exif_room : ancillary);
    if (!passed_over) break;
    if (std::fseek(file_, static_cast<long>(length) + 4, SEEK_CUR) != 0 ||
        std::fread(header, 1, sizeof header, file_) != sizeof header) {
      return false;
    }
  }
  std::uint8_t crc[4];
  return read_be32(header) == 0 && std::memcmp(header + 4, kIend, 4) == 0 &&
         std::fread(crc, 1, sizeof crc, file_) == sizeof crc &&
         read_be32(crc) == crc32(0, kIend, 4);
}

}  // namespace platform::image
