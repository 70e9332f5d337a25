// The tray icon's pictures: the headset glyph with the mark of each icon
// kind, drawn with cairo at 22 or 44 pixels. Template kinds take the glyph
// colour that suits the panel's theme; the two coloured kinds keep theirs.
#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

#include "shell/tray_model.hpp"

namespace app {

struct Rgb {
    double r = 0;
    double g = 0;
    double b = 0;
};

// Light glyphs for a dark theme, dark ones otherwise.
Rgb glyph_colour(bool dark_theme);

struct IconImage {
    int size = 0;
    // Cairo's native-endian premultiplied ARGB32, `size` × `size`.
    std::vector<std::uint32_t> pixels;

    // Straight (not premultiplied) ARGB bytes in network order, as a
    // StatusNotifierItem's icon pixmap carries them.
    std::vector<std::uint8_t> network_argb() const;
    GdkPixbuf* pixbuf() const;  // a new reference
};

IconImage draw_tray_icon(tray::TrayIconKind kind, int size, Rgb glyph);

}  // namespace app
