// Feeds arbitrary bytes to the mask deflater, as one stream or as two joined (the bands
// of a large mask), and fails unless zlib inflates the result to exactly those bytes with
// the Adler-32 the deflater gives. The first byte says how the rest is read: bit 0 whether
// it is taken as it is or as (value, count) pairs spelling runs, as masks have; the others
// the size of the pieces it is added in. The second says where the first stream ends.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image/mask_deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void add_in_pieces(platform::image::MaskDeflater& deflater, const std::uint8_t* bytes,
                   std::size_t count, std::size_t piece) {
  for (std::size_t at = 0; at < count; at += piece) {
    deflater.add(bytes + at, std::min(piece, count - at));
  }
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool runs = (data[0] & 1) != 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] >> 1) * 37 + 1;
  Bytes input;
  if (runs) {
    for (std::size_t i = 2; i + 1 < size; i += 2) {
      input.insert(input.end(), std::size_t{data[i + 1]} * 5 + 1, data[i]);
    }
  } else {
    input.assign(data + 2, data + size);
  }
  const std::size_t cut = input.size() * data[1] / 255;

  Bytes stream;
  platform::image::MaskDeflater first(stream);
  add_in_pieces(first, input.data(), cut, piece);
  first.finish(false);
  platform::image::MaskDeflater second(stream);
  add_in_pieces(second, input.data() + cut, input.size() - cut, piece);
  second.finish(true);
  const uLong adler =
      adler32_combine(first.adler(), second.adler(), static_cast<z_off_t>(input.size() - cut));
  require(adler == adler32(1, input.data(), static_cast<uInt>(input.size())));

  Bytes inflated(input.size() + 1);
  z_stream z{};
  require(inflateInit2(&z, -15) == Z_OK);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = inflated.data();
  z.avail_out = static_cast<uInt>(inflated.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  require(status == Z_STREAM_END && z.avail_in == 0 && produced == input.size());
  inflated.resize(produced);
  require(inflated == input);
  return 0;
}
