// The PNG unfilter on NEON. Sub, average and Paeth make each pixel from the one to its
// left, so the lanes are the samples of one pixel and the loop runs at the speed of that
// chain; up has no chain and takes 16 bytes a step.

#include "platform/system/cpu_features.h"

#if PELMORA_ARM_PATHS

#include <arm_neon.h>

#include <cstring>

#include "platform/image/png_unfilter_neon.h"

namespace platform::image::neon {
namespace {

enum Filter : std::uint8_t { kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// One pixel in the low lanes, and back: 4 bytes moved at once, or 3 assembled in a
// register, so that nothing is read or written past the row.
template <int Bpp>
uint8x8_t load(const std::uint8_t* p, bool whole) {
  std::uint32_t value = 0;
  if (Bpp == 4 || whole) {
    std::memcpy(&value, p, 4);
  } else {
    value = p[0] | p[1] << 8 | p[2] << 16;
  }
  return vcreate_u8(value);
}

template <int Bpp>
void store(std::uint8_t* p, uint8x8_t pixel, bool whole) {
  const std::uint32_t value = vget_lane_u32(vreinterpret_u32_u8(pixel), 0);
  if (Bpp == 4 || whole) {
    std::memcpy(p, &value, 4);
  } else {
    for (int i = 0; i < Bpp; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The Paeth predictor of the pixel whose left, upper and upper-left neighbours are a, b
// and c: a where |b - c| is the least distance, else b where |a - c| is no more than
// |a + b - 2c|, else c; the distances in 16-bit lanes.
uint8x8_t paeth(uint8x8_t a, uint8x8_t b, uint8x8_t c) {
  const uint16x8_t pa = vabdl_u8(b, c);
  const uint16x8_t pb = vabdl_u8(a, c);
  const uint16x8_t pc = vabdq_u16(vaddl_u8(a, b), vshll_n_u8(c, 1));
  const uint8x8_t take_a = vmovn_u16(vandq_u16(vcleq_u16(pa, pb), vcleq_u16(pa, pc)));
  const uint8x8_t take_b = vmovn_u16(vcleq_u16(pb, pc));
  return vbsl_u8(take_a, a, vbsl_u8(take_b, b, c));
}

// Pixels of 3 bytes are moved 4 at a time but the last, the spare lane holding whatever
// follows, which the next pixel overwrites. The first pixel's left and upper-left
// neighbours are zeros.
template <int Bpp, std::uint8_t F>
void unfilter_pixels(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                     std::size_t bytes) {
  uint8x8_t left = vdup_n_u8(0), upper_left = vdup_n_u8(0);
  for (std::size_t i = 0; i < bytes; i += Bpp) {
    const bool whole = i + 4 <= bytes;
    const uint8x8_t f = load<Bpp>(filtered + i, whole);
    if constexpr (F == kSub) {
      left = vadd_u8(f, left);
    } else if constexpr (F == kAverage) {
      left = vadd_u8(f, vhadd_u8(left, load<Bpp>(previous + i, whole)));
    } else {
      const uint8x8_t up = load<Bpp>(previous + i, whole);
      left = vadd_u8(f, paeth(left, up, upper_left));
      upper_left = up;
    }
    store<Bpp>(out + i, left, whole);
  }
}

template <int Bpp>
void unfilter_pixels(std::uint8_t filter, const std::uint8_t* previous,
                     const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  switch (filter) {
    case kSub:
      unfilter_pixels<Bpp, kSub>(previous, filtered, out, bytes);
      break;
    case kAverage:
      unfilter_pixels<Bpp, kAverage>(previous, filtered, out, bytes);
      break;
    default:
      unfilter_pixels<Bpp, kPaeth>(previous, filtered, out, bytes);
      break;
  }
}

}  // namespace

bool unfilter_row(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                  const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  if (filter == kUp) {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
      vst1q_u8(out + i, vaddq_u8(vld1q_u8(filtered + i), vld1q_u8(previous + i)));
    }
    for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(filtered[i] + previous[i]);
    return true;
  }
  const bool pixels = filter == kSub || filter == kAverage || filter == kPaeth;
  if (!pixels || bytes_per_pixel < 3 || bytes_per_pixel > 4 ||
      bytes % static_cast<std::size_t>(bytes_per_pixel) != 0) {
    return false;
  }
  if (bytes_per_pixel == 3) {
    unfilter_pixels<3>(filter, previous, filtered, out, bytes);
  } else {
    unfilter_pixels<4>(filter, previous, filtered, out, bytes);
  }
  return true;
}

}  // namespace platform::image::neon

#endif
