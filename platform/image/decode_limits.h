#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::image {

// Bounds on what a file header may ask for, so that no crafted header makes the decoder
// allocate or churn without end. Memory while decoding grows with the width only (a few
// rows), so the area bound is about time; 2^28 pixels is well beyond any camera.
inline constexpr std::uint32_t kMaxSourceSide = 65535;
inline constexpr std::int64_t kMaxSourcePixels = std::int64_t{1} << 28;

// Ancillary PNG chunks that libspng keeps in memory (EXIF, ICC profile), alone and
// together. Text chunks never reach it, and unknown chunks (animation frames) are
// skipped whatever their size.
inline constexpr std::size_t kMaxPngChunkCacheBytes = std::size_t{32} << 20;

// libjpeg keeps the coefficients of a whole progressive image; this bounds them.
inline constexpr long kMaxJpegMemoryBytes = 512L << 20;
// A progressive image needs about ten scans; thousands are a crafted slowdown.
inline constexpr int kMaxJpegScans = 1000;

}  // namespace platform::image
