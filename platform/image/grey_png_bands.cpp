#include "platform/image/grey_png_bands.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/image/bilinear_stretch.h"
#include "platform/system/signals.h"
#include "platform/system/write_all.h"

namespace platform::image {
namespace {

// The same deflate settings as the masks encoded in one piece: zlib's fastest level with
// run-length matches only, and no row filter.
constexpr int kCompressionLevel = 1;
constexpr int kCompressionStrategy = Z_RLE;
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
constexpr std::uint8_t kFilterNone = 0;
// CMF and FLG of a zlib stream with a 32 KiB window at the fastest level.
constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x01};
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

using Bytes = std::span<const std::uint8_t>;

std::string system_message(int error) { return std::system_category().message(error); }

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

using system::write_all;

// One chunk whose data is the pieces one after another.
Expected<Done> write_chunk(int fd, const char (&type)[5], std::initializer_list<Bytes> pieces) {
  std::size_t length = 0;
  for (const Bytes piece : pieces) length += piece.size();
  std::array<std::uint8_t, 8> head{};
  put_u32(head.data(), static_cast<std::uint32_t>(length));
  std::copy(type, type + 4, head.begin() + 4);
  uLong crc = crc32(0, head.data() + 4, 4);
  for (const Bytes piece : pieces) {
    // A null buffer would restart the CRC.
    if (!piece.empty()) crc = crc32_z(crc, piece.data(), piece.size());
  }
  std::array<std::uint8_t, 4> tail{};
  put_u32(tail.data(), static_cast<std::uint32_t>(crc));
  if (auto done = write_all(fd, head); !done) return done;
  for (const Bytes piece : pieces) {
    if (auto done = write_all(fd, piece); !done) return done;
  }
  return write_all(fd, tail);
}

// One band's rows, filter bytes included, as raw deflate data ending on a byte boundary
// (a sync flush), or with the final block for the last band.
struct DeflatedBand {
  std::vector<std::uint8_t> data;
  uLong adler = 0;         // of the band's filtered rows alone
  z_off_t raw_length = 0;  // their length
};

// The raw deflate stream and the row of one thread, kept for every band it deflates:
// making a stream anew for each band costs more than its reset. It stays in place, as
// zlib's state points back at it.
class BandDeflater {
 public:
  BandDeflater() = default;
  BandDeflater(const BandDeflater&) = delete;
  BandDeflater& operator=(const BandDeflater&) = delete;
  ~BandDeflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // The stream ready for a new band; null when zlib has no memory for it.
  z_stream* fresh_stream() {
    if (ready_) {
      deflateReset(&stream_);
    } else if (deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, -kWindowBits, kMemoryLevel,
                            kCompressionStrategy) == Z_OK) {
      ready_ = true;
    } else {
      return nullptr;
    }
    return &stream_;
  }

  std::vector<std::uint8_t>& row() { return row_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<std::uint8_t> row_;
};

Expected<DeflatedBand> deflate_band(const GreyImage& mask, std::int64_t width, std::int64_t height,
                                    std::int64_t first_row, std::int64_t end_row,
                                    BandDeflater& deflater) {
  z_stream* const stream_pointer = deflater.fresh_stream();
  if (stream_pointer == nullptr) return Failure{system_message(ENOMEM)};
  z_stream& stream = *stream_pointer;
  const bool last_band = end_row == height;
  const auto row_bytes = static_cast<std::size_t>(width) + 1;
  DeflatedBand band;
  band.adler = adler32(0, nullptr, 0);
  band.raw_length = static_cast<z_off_t>(row_bytes * static_cast<std::size_t>(end_row - first_row));
  // A mask is mostly long runs: a few percent of the raw size to begin with.
  band.data.resize(std::max<std::size_t>(4096, static_cast<std::size_t>(band.raw_length) / 32));
  std::size_t produced = 0;

  BilinearStretch stretch(mask, width, height);
  std::vector<std::uint8_t>& row = deflater.row();
  row.assign(row_bytes, kFilterNone);
  for (std::int64_t y = first_row; y < end_row; ++y) {
    stretch.row(y, row.data() + 1);
    band.adler = adler32_z(band.adler, row.data(), row.size());
    stream.next_in = row.data();
    stream.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 < end_row ? Z_NO_FLUSH : (last_band ? Z_FINISH : Z_SYNC_FLUSH);
    while (true) {
      if (produced == band.data.size()) band.data.resize(band.data.size() * 2);
      stream.next_out = band.data.data() + produced;
      stream.avail_out = static_cast<uInt>(
          std::min<std::size_t>(band.data.size() - produced, std::numeric_limits<uInt>::max()));
      const uInt room = stream.avail_out;
      const int status = deflate(&stream, flush);
      produced += room - stream.avail_out;
      if (status == Z_STREAM_END) break;
      if (status != Z_OK && status != Z_BUF_ERROR) return Failure{system_message(ENOMEM)};
      // Done with this row once deflate has taken it all and had room to spare.
      if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
  }
  band.data.resize(produced);
  return band;
}

// The bands of one mask, deflated by the calling thread and any helpers in band order, and
// written by the calling thread strictly in that order. Helpers run at most `window`
// bands ahead of the last one written, so that memory stays a few bands whatever the mask.
class BandedEncoding {
 public:
  BandedEncoding(const GreyImage& mask, std::int64_t width, std::int64_t height,
                 std::int64_t band_rows, std::size_t window)
      : mask_(mask),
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
    const system::TerminationSignalsHeld held;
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
    BandDeflater deflater;
    std::unique_lock lock(mutex_);
    while (true) {
      room_.wait(lock, [this] {
        return stopping_ || next_ >= bands_ || next_ < written_ + slots_.size();
      });
      if (stopping_ || next_ >= bands_) return;
      deflate_next(lock, deflater);
    }
  }

  // Takes the next band and deflates it with the lock released.
  void deflate_next(std::unique_lock<std::mutex>& lock, BandDeflater& deflater) {
    const std::size_t index = next_++;
    lock.unlock();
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
                                         system::SpareCpus* spare) {
  const std::size_t bands = static_cast<std::size_t>((height + band_rows - 1) / band_rows);
  const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(bands - 1, 64));
  system::SpareCpus::Loan loan =
      spare != nullptr ? spare->borrow(wanted) : system::SpareCpus::Loan();
  BandedEncoding encoding(mask, width, height, band_rows, 2 * (std::size_t{loan.count()} + 1));
  if (loan.count() > 0) loan.keep_only(encoding.start_helpers(loan.count()));

  std::array<std::uint8_t, 13> header{};
  put_u32(header.data(), static_cast<std::uint32_t>(width));
  put_u32(header.data() + 4, static_cast<std::uint32_t>(height));
  header[8] = 8;  // bit depth; colour type 0 (grey), deflate, adaptive filters, no interlace
  if (auto done = write_all(fd, kPngSignature); !done) return done;
  if (auto done = write_chunk(fd, "IHDR", {header}); !done) return done;

  uLong adler = adler32(0, nullptr, 0);
  for (std::size_t index = 0; index < bands; ++index) {
    const Expected<DeflatedBand> band = encoding.take(index);
    if (!band) return band.failure();
    adler = index == 0 ? band->adler : adler32_combine(adler, band->adler, band->raw_length);
    std::array<std::uint8_t, 4> trailer{};
    put_u32(trailer.data(), static_cast<std::uint32_t>(adler));
    const Bytes prefix = index == 0 ? Bytes(kZlibHeader) : Bytes();
    const Bytes suffix = index + 1 == bands ? Bytes(trailer) : Bytes();
    if (auto done = write_chunk(fd, "IDAT", {prefix, band->data, suffix}); !done) return done;
  }
  return write_chunk(fd, "IEND", {});
}

}  // namespace platform::image
