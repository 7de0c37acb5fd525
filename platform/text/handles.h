#pragma once

// Owning wrappers of the C handles this service uses, each released by its library's
// own call. Internal to the service.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <vector>

#include "platform/handles.h"
#include "platform/text/canvas.h"
#include "platform/text/layout.h"

namespace platform::text {

template <class T>
using GObject = Owned<T, &g_object_unref>;

using Pattern = Owned<FcPattern, &FcPatternDestroy>;
using AttrList = Owned<PangoAttrList, &pango_attr_list_unref>;
using LayoutIter = Owned<PangoLayoutIter, &pango_layout_iter_free>;
using FontDescription = Owned<PangoFontDescription, &pango_font_description_free>;
using FontOptions = Owned<cairo_font_options_t, &cairo_font_options_destroy>;
using Surface = Owned<cairo_surface_t, &cairo_surface_destroy>;
using Cairo = Owned<cairo_t, &cairo_destroy>;

// A line of the layout and where it is drawn: its origin and its baseline, in Pango
// units from the layout's top-left corner.
struct PlacedLine {
  PangoLayoutLine* line;  // owned by the layout
  std::int64_t x;
  std::int64_t baseline;
};

// The layout holds its context, and the context its font map.
struct Layout::Handle {
  GObject<PangoLayout> layout;
  std::vector<PlacedLine> lines;
};

struct Canvas::Handle {
  Surface surface;
};

}  // namespace platform::text
