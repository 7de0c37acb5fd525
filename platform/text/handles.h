#pragma once

// Owning wrappers of the C handles this service uses, each released by its library's
// own call. Internal to the service.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <pango/pangocairo.h>

#include <memory>

#include "platform/text/canvas.h"
#include "platform/text/layout.h"

namespace platform::text {

template <auto release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const {
    release(handle);
  }
};

template <class T>
using GObject = std::unique_ptr<T, Releaser<&g_object_unref>>;

using Pattern = std::unique_ptr<FcPattern, Releaser<&FcPatternDestroy>>;
using FontDescription =
    std::unique_ptr<PangoFontDescription, Releaser<&pango_font_description_free>>;
using FontOptions = std::unique_ptr<cairo_font_options_t, Releaser<&cairo_font_options_destroy>>;
using Surface = std::unique_ptr<cairo_surface_t, Releaser<&cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Releaser<&cairo_destroy>>;

// The layout holds its context, and the context its font map.
struct Layout::Handle {
  GObject<PangoLayout> layout;
};

struct Canvas::Handle {
  Surface surface;
};

}  // namespace platform::text
