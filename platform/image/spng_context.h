#pragma once

#include <spng.h>

#include <memory>

namespace platform::image {

struct SpngContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// An owned libspng decoder or encoder context.
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

}  // namespace platform::image
