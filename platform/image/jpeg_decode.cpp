#include "platform/image/jpeg_decode.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <vector>

#include "platform/image/area_average.h"
#include "platform/image/decode_limits.h"
#include "platform/image/working_size.h"

namespace platform::image {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;  // first, so that libjpeg's pointer to it is one to the whole
  std::jmp_buf on_error;
};

[[noreturn]] void stop_decoding(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->on_error, 1);
}

// Warnings about markers that many cameras and editors write slightly wrong leave the
// pixels intact, and the image is kept. (A bad ICC segment gets a warning only from
// jpeg_read_icc_profile, which is never called.)
bool harmless(int message_code) {
  switch (message_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
      return true;
    default:
      return false;
  }
}

// After any other warning libjpeg goes on with made-up data (a premature end is padded,
// a bad code skipped); such an image counts as undecodable.
void on_message(j_common_ptr info, int level) {
  if (level < 0 && !harmless(info->err->msg_code)) stop_decoding(info);
}

void on_progress(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    stop_decoding(info);
  }
}

// Owns the libjpeg decompressor; destroyed only if it was created.
struct Decompressor {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  jpeg_progress_mgr progress{};
  bool created = false;

  Decompressor() = default;
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// What the decoding produces, kept outside the frame that libjpeg may jump back to.
struct Output {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<AreaAverage> average;
  std::vector<JSAMPLE> row;
  std::vector<JSAMPLE> rgb_row;  // converted from CMYK
};

// The largest libjpeg reduction, scale/8 with scale 1 to 8, that keeps the image at least
// as large as the working copy, so that area averaging finishes the job from there.
unsigned int scale_eighths(std::int64_t width, std::int64_t height, PixelSize target) {
  for (unsigned int eighths = 1; eighths < 8; ++eighths) {
    const std::int64_t scaled_width = (width * eighths + 7) / 8;
    const std::int64_t scaled_height = (height * eighths + 7) / 8;
    if (scaled_width >= target.width && scaled_height >= target.height) return eighths;
  }
  return 8;
}

// Stored CMYK to RGB. Adobe's writers store the inks inverted (255 = no ink), and an
// Adobe marker is how a file says it follows them.
void cmyk_to_rgb(const JSAMPLE* cmyk, JSAMPLE* rgb, std::size_t pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned int key = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned int ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<JSAMPLE>((ink * key + 127) / 255);
    }
  }
}

// Runs libjpeg from the header to the end of the image. Only plain values live in this
// frame, so a jump back from an error skips no destructor; everything else is in `decoder` and
// `out`, owned by the caller.
bool run_decoder(std::FILE* file, int max_long_side, Decompressor& decoder, Output& out) {
  decoder.info.err = jpeg_std_error(&decoder.errors.base);
  decoder.errors.base.error_exit = stop_decoding;
  decoder.errors.base.emit_message = on_message;
  if (setjmp(decoder.errors.on_error) != 0) return false;

  jpeg_create_decompress(&decoder.info);
  decoder.created = true;
  decoder.info.mem->max_memory_to_use = kMaxJpegMemoryBytes;
  decoder.progress.progress_monitor = on_progress;
  decoder.info.progress = &decoder.progress;
  jpeg_stdio_src(&decoder.info, file);
  if (jpeg_read_header(&decoder.info, TRUE) != JPEG_HEADER_OK) return false;

  out.width = decoder.info.image_width;
  out.height = decoder.info.image_height;
  if (out.width <= 0 || out.height <= 0 || out.width > kMaxSourceSide ||
      out.height > kMaxSourceSide || out.width * out.height > kMaxSourcePixels) {
    return false;
  }
  const PixelSize target = working_size(out.width, out.height, max_long_side);
  bool cmyk = false;
  RowLayout layout;
  switch (decoder.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      decoder.info.out_color_space = JCS_GRAYSCALE;
      layout = {1, false, false};
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      decoder.info.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      decoder.info.out_color_space = JCS_RGB;
      break;
  }
  decoder.info.scale_num = scale_eighths(out.width, out.height, target);
  decoder.info.scale_denom = 8;
  jpeg_start_decompress(&decoder.info);

  const JDIMENSION scaled_width = decoder.info.output_width;
  const JDIMENSION scaled_height = decoder.info.output_height;
  if (scaled_width < static_cast<JDIMENSION>(target.width) ||
      scaled_height < static_cast<JDIMENSION>(target.height)) {
    return false;
  }
  out.row.resize(std::size_t{scaled_width} * decoder.info.output_components);
  if (cmyk) out.rgb_row.resize(std::size_t{scaled_width} * 3);
  out.average.emplace(scaled_width, scaled_height, target.width, target.height, layout, true);
  while (decoder.info.output_scanline < scaled_height) {
    const std::int64_t y = decoder.info.output_scanline;
    // RGB rows of an image kept at its size go straight into the working copy.
    JSAMPLE* in_place = cmyk ? nullptr : out.average->row_in_place(y);
    JSAMPROW rows[1] = {in_place != nullptr ? in_place : out.row.data()};
    if (jpeg_read_scanlines(&decoder.info, rows, 1) != 1) return false;
    if (cmyk) {
      cmyk_to_rgb(out.row.data(), out.rgb_row.data(), scaled_width, decoder.info.saw_Adobe_marker);
      out.average->add_row(y, out.rgb_row.data());
    } else {
      out.average->add_row(y, rows[0]);
    }
  }
  jpeg_finish_decompress(&decoder.info);
  return true;
}

}  // namespace

std::optional<DecodedImage> decode_jpeg(std::FILE* file, int max_long_side) {
  Decompressor decompressor;
  Output out;
  if (!run_decoder(file, max_long_side, decompressor, out)) return std::nullopt;
  return DecodedImage{out.width, out.height, out.average->finish()};
}

}  // namespace platform::image
