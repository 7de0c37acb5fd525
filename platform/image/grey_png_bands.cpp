#include "platform/image/grey_png_bands.h"

#include <isa-l.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/image/bilinear_stretch.h"
#include "platform/image/mask_deflate.h"
#include "platform/system/signals.h"
#include "platform/system/write_all.h"

namespace platform::image {
namespace {

constexpr std::uint8_t kFilterNone = 0;
// CMF and FLG of a zlib stream with a 32 KiB window (the matches reach back one byte).
constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x01};
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kIhdrChunkBytes = 8 + 13 + 4;
constexpr std::size_t kChunkHeadBytes = 8;  // length and type
constexpr std::array<std::uint8_t, 12> kIendChunk = {0,   0,   0,    0,    'I',  'E',
                                                     'N', 'D', 0xae, 0x42, 0x60, 0x82};
// Room kept before each band's deflate data for what goes before it in the file: at most
// the signature, the IHDR chunk, the IDAT chunk's head and the zlib header.
constexpr std::size_t kBandRoom =
    kPngSignature.size() + kIhdrChunkBytes + kChunkHeadBytes + kZlibHeader.size();

std::string system_message(int error) { return std::system_category().message(error); }

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.resize(out.size() + 4);
  put_u32(out.data() + out.size() - 4, value);
}

// The CRC of a chunk: of its type and data, `bytes` from the type on.
std::uint32_t chunk_crc(const std::uint8_t* bytes, std::size_t count) {
  return crc32_gzip_refl(0, bytes, count);
}

// One band's rows, filter bytes included, as raw deflate data ending on a byte boundary
// (the stream left open), or with the final block for the last band; kBandRoom bytes are
// kept free before it.
struct DeflatedBand {
  std::vector<std::uint8_t> data;
  std::uint32_t adler = 1;     // of the band's filtered rows alone
  std::size_t raw_length = 0;  // their length
};

// The deflater and the row of one thread, kept for every band it deflates.
class BandDeflater {
 public:
  BandDeflater() : deflater_(unused_) {}
  BandDeflater(const BandDeflater&) = delete;
  BandDeflater& operator=(const BandDeflater&) = delete;

  MaskDeflater& deflater() { return deflater_; }
  std::vector<std::uint8_t>& row() { return row_; }

 private:
  std::vector<std::uint8_t> unused_;  // where the deflater writes until it is restarted
  MaskDeflater deflater_;
  std::vector<std::uint8_t> row_;
};

Expected<DeflatedBand> deflate_band(const GreyImage& mask, std::int64_t width, std::int64_t height,
                                    std::int64_t first_row, std::int64_t end_row,
                                    BandDeflater& band_deflater) {
  const auto row_bytes = static_cast<std::size_t>(width) + 1;
  DeflatedBand band;
  band.raw_length = row_bytes * static_cast<std::size_t>(end_row - first_row);
  // A mask is mostly long runs: a few percent of the raw size to begin with.
  band.data.reserve(kBandRoom + std::max<std::size_t>(4096, band.raw_length / 32));
  band.data.resize(kBandRoom);
  MaskDeflater& deflater = band_deflater.deflater();
  deflater.restart(band.data);

  BilinearStretch stretch(mask, width, height);
  std::vector<std::uint8_t>& row = band_deflater.row();
  row.assign(row_bytes, kFilterNone);
  for (std::int64_t y = first_row; y < end_row; ++y) {
    // A mask of the file's size (the accurate level's, mostly) is deflated from its own
    // rows, uncopied.
    const std::uint8_t* const pixels = stretch.row_or_source(y, row.data() + 1);
    if (pixels == row.data() + 1) {
      deflater.add(row.data(), row.size());
    } else {
      deflater.add(&kFilterNone, 1);
      deflater.add(pixels, row_bytes - 1);
    }
  }
  deflater.finish(end_row == height);
  band.adler = deflater.adler();
  return band;
}

// The bands of one mask, deflated by the calling thread and any helpers in band order, and
// written by the calling thread strictly in that order. Helpers run at most `window`
// bands ahead of the last one written, so that memory stays a few bands whatever the mask.
class BandedEncoding {
 public:
  BandedEncoding(const GreyImage& mask, std::int64_t width, std::int64_t height,
                 std::int64_t band_rows, std::size_t window, const BandWatch& watch)
      : watch_(watch),
        mask_(mask),
        width_(width),
        height_(height),
        band_rows_(band_rows),
        bands_(static_cast<std::size_t>((height + band_rows - 1) / band_rows)),
        slots_(window) {}
  ~BandedEncoding() { stop_helpers(); }
  BandedEncoding(const BandedEncoding&) = delete;
  BandedEncoding& operator=(const BandedEncoding&) = delete;

  std::size_t bands() const { return bands_; }

  // Starts up to `count` helpers; those that cannot be made are left out. How many run.
  unsigned start_helpers(unsigned count) {
    // Helpers never take a termination signal, like the workers that start them; the
    // thread that names masks does.
    const system::TerminationSignalsHeld held(system::TerminationSignalsHeld::ExceptFaults{});
    try {
      helpers_.reserve(count);
      for (unsigned i = 0; i < count; ++i) helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return static_cast<unsigned>(helpers_.size());
  }

  // Band `index`, deflating bands itself while it waits; call in band order.
  Expected<DeflatedBand> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    std::optional<Expected<DeflatedBand>>& slot = slots_[index % slots_.size()];
    while (!slot) {
      if (next_ < bands_ && next_ < written_ + slots_.size()) {
        deflate_next(lock, deflater_);
      } else {
        if (watch_.waits) watch_.waits();
        done_.wait(lock);
      }
    }
    Expected<DeflatedBand> band = std::move(*slot);
    slot.reset();
    written_ = index + 1;
    lock.unlock();
    room_.notify_all();
    return band;
  }

 private:
  void help() {
    // Without the memory for its deflater a helper leaves the bands to the others.
    std::optional<BandDeflater> deflater;
    try {
      deflater.emplace();
    } catch (const std::bad_alloc&) {
      return;
    }
    std::unique_lock lock(mutex_);
    while (true) {
      while (!(stopping_ || next_ >= bands_ || next_ < written_ + slots_.size())) {
        if (watch_.waits) watch_.waits();
        room_.wait(lock);
      }
      if (stopping_ || next_ >= bands_) return;
      deflate_next(lock, *deflater);
    }
  }

  // Takes the next band and deflates it with the lock released.
  void deflate_next(std::unique_lock<std::mutex>& lock, BandDeflater& deflater) {
    const std::size_t index = next_++;
    const std::size_t written = written_;
    lock.unlock();
    if (watch_.taken) watch_.taken(index, written);
    const std::int64_t first_row = static_cast<std::int64_t>(index) * band_rows_;
    const std::int64_t end_row = std::min(height_, first_row + band_rows_);
    std::optional<Expected<DeflatedBand>> band;
    try {
      band.emplace(deflate_band(mask_, width_, height_, first_row, end_row, deflater));
    } catch (const std::bad_alloc&) {
      band.emplace(Failure{system_message(ENOMEM)});
    }
    lock.lock();
    slots_[index % slots_.size()] = std::move(band);
    done_.notify_all();
  }

  void stop_helpers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
  }

  const BandWatch& watch_;
  const GreyImage& mask_;
  const std::int64_t width_;
  const std::int64_t height_;
  const std::int64_t band_rows_;
  const std::size_t bands_;
  std::mutex mutex_;
  std::condition_variable room_;  // a helper may take the next band, or should stop
  std::condition_variable done_;  // a band has been deflated
  std::size_t next_ = 0;          // the next band no thread has taken
  std::size_t written_ = 0;       // bands before this one are taken for writing
  bool stopping_ = false;
  std::vector<std::optional<Expected<DeflatedBand>>> slots_;  // band i at i % window
  BandDeflater deflater_;                                     // the calling thread's
  std::vector<std::thread> helpers_;
};

}  // namespace

std::int64_t rows_per_band(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width * height < kBandedFromPixels) return 0;
  return (kBandPixels + width - 1) / width;
}

Expected<Done> encode_stretched_in_bands(const GreyImage& mask, std::int64_t width,
                                         std::int64_t height, std::int64_t band_rows, int fd,
                                         system::SpareCpus* spare, const BandWatch& watch) {
  const std::size_t bands = static_cast<std::size_t>((height + band_rows - 1) / band_rows);
  const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(bands - 1, 64));
  system::SpareCpus::Loan loan =
      spare != nullptr ? spare->borrow(wanted) : system::SpareCpus::Loan();
  BandedEncoding encoding(mask, width, height, band_rows, 2 * (std::size_t{loan.count()} + 1),
                          watch);
  if (loan.count() > 0) loan.keep_only(encoding.start_helpers(loan.count()));

  // Each band is one write: its IDAT chunk, behind the signature and the IHDR chunk for
  // the first, before the IEND chunk for the last. A mask in one band is one write.
  std::uint32_t adler = 1;
  for (std::size_t index = 0; index < bands; ++index) {
    Expected<DeflatedBand> band = encoding.take(index);
    if (!band) return band.failure();
    std::vector<std::uint8_t>& data = band->data;
    adler = index == 0 ? band->adler
                       : static_cast<std::uint32_t>(adler32_combine(
                             adler, band->adler, static_cast<z_off_t>(band->raw_length)));
    const bool first = index == 0;
    const bool last = index + 1 == bands;
    if (last) append_u32(data, adler);
    std::size_t start = kBandRoom;
    if (first) {
      start -= kZlibHeader.size();
      std::copy(kZlibHeader.begin(), kZlibHeader.end(),
                data.begin() + static_cast<std::ptrdiff_t>(start));
    }
    start -= kChunkHeadBytes;
    put_u32(data.data() + start, static_cast<std::uint32_t>(data.size() - start - kChunkHeadBytes));
    std::copy_n("IDAT", 4, data.begin() + static_cast<std::ptrdiff_t>(start + 4));
    append_u32(data, chunk_crc(data.data() + start + 4, data.size() - start - 4));
    if (first) {
      start -= kIhdrChunkBytes;
      std::uint8_t* const ihdr = data.data() + start;
      put_u32(ihdr, 13);
      std::copy_n("IHDR", 4, ihdr + 4);
      put_u32(ihdr + 8, static_cast<std::uint32_t>(width));
      put_u32(ihdr + 12, static_cast<std::uint32_t>(height));
      // Bit depth 8; colour type 0 (grey), deflate, adaptive filters, no interlace.
      const std::array<std::uint8_t, 5> rest = {8, 0, 0, 0, 0};
      std::copy(rest.begin(), rest.end(), ihdr + 16);
      put_u32(ihdr + 21, chunk_crc(ihdr + 4, 4 + 13));
      start -= kPngSignature.size();
      std::copy(kPngSignature.begin(), kPngSignature.end(),
                data.begin() + static_cast<std::ptrdiff_t>(start));
    }
    if (last) data.insert(data.end(), kIendChunk.begin(), kIendChunk.end());
    if (auto done = system::write_all(fd, {data.data() + start, data.size() - start}); !done)
      return done;
  }
  return Done{};
}

}  // namespace platform::image
