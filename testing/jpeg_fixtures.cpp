/*
 * Encodes raw samples to a JPEG in memory through libjpeg, baseline or progressive, optionally
 * with an exact number of scans. A compressor object ties libjpeg's state to a scope, and a scan
 * script spreads the requested scans over the coefficients. Settings go in before compression
 * starts, then the rows one at a time, and the result is copied out after the finish.
 */
#include "testing/jpeg_fixtures.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>

#include "platform/handles.h"
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace testing_support::fixtures {
namespace {

// Fixtures are well formed, so an error here is a broken test: say why and stop.
[[noreturn]] void abort_on_error(j_common_ptr info) {
  (*info->err->output_message)(info);
  // libjpeg requires that error_exit does not return, since its callers carry on as if the error
  // had not happened.
  std::abort();
}

struct Compressor {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  Compressor() {
    info.err = jpeg_std_error(&errors);
    errors.error_exit = abort_on_error;
    jpeg_create_compress(&info);
  }
  ~Compressor() { jpeg_destroy_compress(&info); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// Takes the address of the pointer, so it frees the buffer that is current at the end of the
// scope; libjpeg may swap it for a larger one as output grows.
void free_buffer(unsigned char** memory) { std::free(*memory); }

// One DC scan of every component, then every AC coefficient of every component on its
// own, split into successive bits while scans are left to spread.
std::vector<jpeg_scan_info> scan_script(int scans, int components) {
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = components;
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  script.push_back(dc);
  // Scans beyond the first pass over each coefficient. With 70 scans and one component, 70 - 1 -
  // 63 leaves 6, all spent on k = 1: one scan at Al = 6, then six more for bits 5 to 0.
  int refinements_left = scans - 1 - 63 * components;
  for (int c = 0; c < components; ++c) {
    for (int k = 1; k <= 63; ++k) {
      const int refinements = std::min(refinements_left, 10);  // libjpeg's most for 8 bits
      refinements_left -= refinements;
      jpeg_scan_info ac{};
      ac.comps_in_scan = 1;
      ac.component_index[0] = c;
      ac.Ss = k;
      ac.Se = k;
      ac.Al = refinements;
      script.push_back(ac);
      for (int bit = refinements - 1; bit >= 0; --bit) {
        ac.Ah = bit + 1;
        ac.Al = bit;
        script.push_back(ac);
      }
    }
  }
  // A count outside the reachable range ends here: too many leaves refinements over, too few makes
  // the script longer than asked.
  if (refinements_left != 0 || static_cast<int>(script.size()) != scans) std::abort();
  return script;
}

}  // namespace

int components_of(JpegColour colour) {
  return colour == JpegColour::grey ? 1 : colour == JpegColour::rgb ? 3 : 4;
}

std::vector<std::uint8_t> encode_jpeg(const JpegPicture& picture) {
  Compressor compressor;
  jpeg_compress_struct& info = compressor.info;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  const platform::Owned<unsigned char*, &free_buffer> release(&buffer);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = components_of(picture.colour);
  info.in_color_space = picture.colour == JpegColour::grey  ? JCS_GRAYSCALE
                        : picture.colour == JpegColour::rgb ? JCS_RGB
                                                            : JCS_CMYK;
  // Reads in_color_space, so that must be set first, and it resets the other parameters, so
  // quality, marker and progression follow it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, picture.quality, TRUE);
  if (picture.colour == JpegColour::cmyk_plain) info.write_Adobe_marker = FALSE;
  if (picture.progressive) jpeg_simple_progression(&info);
  // Declared outside the branch because libjpeg keeps only a pointer to the script, which must
  // last until compression finishes.
  std::vector<jpeg_scan_info> script;
  if (picture.progressive && picture.scans > 0) {
    script = scan_script(picture.scans, info.num_components);
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes = std::size_t{picture.width} * info.input_components;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(picture.samples.data() + info.next_scanline * row_bytes);
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Flushes the last bytes and sets buffer and size, so neither is read before this call.
  jpeg_finish_compress(&info);
  return {buffer, buffer + size};
}

}  // namespace testing_support::fixtures
