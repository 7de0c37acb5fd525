#pragma once

#include <spng.h>

#include "platform/handles.h"

namespace platform::image {

// An owned libspng decoder or encoder context.
using SpngContext = Owned<spng_ctx, &spng_ctx_free>;

}  // namespace platform::image
