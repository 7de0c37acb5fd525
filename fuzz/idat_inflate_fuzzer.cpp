// Feeds arbitrary bytes to the PNG fast path's inflate as a zlib stream in IDAT chunks,
// and fails unless it takes exactly the streams zlib's own inflate takes, to the same
// bytes: the inflate stops at every block's end for the check of the next block's codes,
// and the two together must give zlib's verdict. The first byte says the size of the IDAT
// chunks; the rest is the stream. Where zlib refuses, the inflate is asked for the bytes
// zlib made before it stopped, so that only the refusal tells the two apart.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/handles.h"
#include "platform/image/png_idat_inflater.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Output beyond this is not looked at: zlib's verdict is taken on what fits.
constexpr std::size_t kMaxOutput = std::size_t{4} << 20;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void append_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  append_be32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  append_be32(
      out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(size + 4))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t piece = std::size_t{data[0]} * 97 + 1;
  const std::size_t batch = std::size_t{data[1]} * 521 + 1;
  const std::uint8_t* const stream = data + 2;
  const std::size_t stream_size = size - 2;

  static Bytes zlib_out(kMaxOutput);
  z_stream z{};
  require(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(stream_size);
  z.next_out = zlib_out.data();
  z.avail_out = static_cast<uInt>(zlib_out.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t made = z.total_out;
  const bool zlib_takes = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (made == kMaxOutput) return 0;

  // The IDAT chunks as the file has them, the first one's header already read, then IEND.
  Bytes file_bytes;
  for (std::size_t at = 0; at < stream_size; at += piece) {
    append_chunk(file_bytes, "IDAT", stream + at, std::min(piece, stream_size - at));
  }
  append_chunk(file_bytes, "IEND", nullptr, 0);
  const platform::Owned<std::FILE, &std::fclose> file(
      fmemopen(file_bytes.data() + 8, file_bytes.size() - 8, "rb"));
  require(static_cast<bool>(file));
  platform::image::PngIdatInflater inflater(
      file.get(), static_cast<std::uint32_t>(std::min(piece, stream_size)));
  Bytes out(std::min(made, batch));
  bool same = true;
  bool inflated = inflater.start();
  for (std::size_t done = 0; inflated && done < made; done += out.size()) {
    const std::size_t bytes = std::min(out.size(), made - done);
    inflated = inflater.inflate(out.data(), bytes);
    same = same && std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes),
                              zlib_out.begin() + static_cast<std::ptrdiff_t>(done));
  }
  const bool taken = inflated && inflater.finish(0);
  require(taken == zlib_takes);
  if (taken) require(same);
  return 0;
}
