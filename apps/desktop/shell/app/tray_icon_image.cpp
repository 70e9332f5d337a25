/*
 * Draws the tray picture into a pixel buffer and converts that buffer to the layouts its consumers
 * take. draw_tray_icon works in a square of 22 units scaled to the wanted size: it picks one
 * colour, draws the headset, then lets the mark for the kind erase part of it and draw in the gap.
 * The order matters, as a cut-out removes only what is already there. The result holds
 * premultiplied pixels; network_argb undoes the premultiplying, and pixbuf reorders the bytes that
 * network_argb returns.
 */
#include "app/tray_icon_image.hpp"

#include <cairo.h>

#include <cmath>
#include <numbers>

namespace app {

namespace {

constexpr double kPi = std::numbers::pi;

// Where the marks sit: the glyph's upper left, in a 22-unit square.
constexpr double kMarkX = 4.6;
constexpr double kMarkY = 4.6;

void headset(cairo_t* cr) {
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The headband, with a gap at its upper right.
    cairo_new_path(cr);
    // Cairo's angles grow clockwise on the screen, so this runs from the left end (180°) over the
    // top to 288°.
    cairo_arc(cr, 11, 12.5, 7.6, kPi, kPi * 1.6);
    cairo_stroke(cr);
    cairo_new_path(cr);
    // Picks up again at about 331° and ends at the right, which leaves a gap of some 43°.
    cairo_arc(cr, 11, 12.5, 7.6, kPi * 1.84, kPi * 2);
    cairo_stroke(cr);
    // The ear cups.
    for (const double x : {2.5, 16.1}) {
        cairo_new_path(cr);
        // The cups span 2.5 to 5.9 and 16.1 to 19.5, mirrored about the centre at 11.
        cairo_rectangle(cr, x, 12.2, 3.4, 6.6);
        cairo_fill(cr);
    }
    // The wave between them.
    cairo_set_line_width(cr, 1.5);
    cairo_new_path(cr);
    cairo_move_to(cr, 7.6, 15.5);
    cairo_line_to(cr, 9, 15.5);
    cairo_line_to(cr, 10, 13);
    cairo_line_to(cr, 11.5, 18);
    cairo_line_to(cr, 12.7, 14.2);
    cairo_line_to(cr, 13.4, 15.5);
    cairo_line_to(cr, 14.4, 15.5);
    cairo_stroke(cr);
}

// Clears the glyph where a mark goes, so the mark stands apart from it.
void cut_out(cairo_t* cr, double radius) {
    // Saved and restored so that the clearing operator does not reach the mark drawn next.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_new_path(cr);
    cairo_arc(cr, kMarkX, kMarkY, radius, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_restore(cr);
}

void mark(cairo_t* cr, tray::TrayIconKind kind) {
    using tray::TrayIconKind;
    switch (kind) {
        case TrayIconKind::Running:
        case TrayIconKind::Recording:
        case TrayIconKind::Reconnecting:
            cut_out(cr, 4.6);
            cairo_new_path(cr);
            // A dot of radius 3.2 in a hole of 4.6 leaves a clear ring 1.4 units wide.
            cairo_arc(cr, kMarkX, kMarkY, 3.2, 0, 2 * kPi);
            cairo_fill(cr);
            break;
        case TrayIconKind::Waiting:
            cut_out(cr, 4.6);
            cairo_set_line_width(cr, 1.4);
            cairo_new_path(cr);
            cairo_arc(cr, kMarkX, kMarkY, 2.7, 0, 2 * kPi);
            cairo_stroke(cr);
            break;
        case TrayIconKind::Attention:
            cut_out(cr, 4.8);
            cairo_set_line_width(cr, 1.8);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_new_path(cr);
            // The round caps add 0.9 at each end, so the bar reaches down to 6.3 and the dot below
            // starts at 6.95.
            cairo_move_to(cr, kMarkX, 1.4);
            cairo_line_to(cr, kMarkX, 5.4);
            cairo_stroke(cr);
            cairo_new_path(cr);
            cairo_arc(cr, kMarkX, 8, 1.05, 0, 2 * kPi);
            cairo_fill(cr);
            break;
        case TrayIconKind::Muted: {
            cairo_save(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            // The cleared band is 4.2 wide and the slash 1.8, so 1.2 units stay empty on either
            // side.
            cairo_set_line_width(cr, 4.2);
            cairo_new_path(cr);
            cairo_move_to(cr, 2, 2);
            cairo_line_to(cr, 20, 20);
            cairo_stroke(cr);
            cairo_restore(cr);
            cairo_set_line_width(cr, 1.8);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_new_path(cr);
            cairo_move_to(cr, 2.5, 2.5);
            cairo_line_to(cr, 19.5, 19.5);
            cairo_stroke(cr);
            break;
        }
        // Neither has a mark; draw_tray_icon tells Off apart by its opacity.
        case TrayIconKind::Idle:
        case TrayIconKind::Off:
            break;
    }
}

// The colour applies to the headset as well as the mark, since both are drawn with the same
// source.
Rgb kind_colour(tray::TrayIconKind kind, Rgb glyph) {
    if (kind == tray::TrayIconKind::Recording) return {255 / 255.0, 59 / 255.0, 48 / 255.0};
    if (kind == tray::TrayIconKind::Reconnecting) return {255 / 255.0, 159 / 255.0, 10 / 255.0};
    return glyph;
}

}  // namespace

Rgb glyph_colour(bool dark_theme) { return dark_theme ? Rgb{0.95, 0.95, 0.95} : Rgb{0.12, 0.12, 0.12}; }

IconImage draw_tray_icon(tray::TrayIconKind kind, int size, Rgb glyph) {
    IconImage image;
    image.size = size;
    image.pixels.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), 0);
    // Cairo draws straight into the vector's memory, so the vector must not be resized while the
    // surface lives.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32, size, size, size * 4);
    cairo_t* cr = cairo_create(surface);
    // At 44 pixels one unit is two pixels, at 22 exactly one.
    cairo_scale(cr, size / 22.0, size / 22.0);
    // The glyph is drawn opaque on its own layer, then laid down at the
    // kind's opacity, so cut-outs and the faded "off" look stay clean.
    cairo_push_group(cr);
    const Rgb colour = kind_colour(kind, glyph);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    headset(cr);
    mark(cr, kind);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, kind == tray::TrayIconKind::Off ? 87 / 255.0 : 1.0);
    cairo_destroy(cr);
    // Pending drawing must reach the pixels before the image is read.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return image;
}

std::vector<std::uint8_t> IconImage::network_argb() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pixels.size() * 4);
    for (const std::uint32_t pixel : pixels) {
        const std::uint32_t a = pixel >> 24;
        auto straight = [a](std::uint32_t c) {
            // Rounds to nearest: alpha 128 with a stored 64 gives (16320 + 64) / 128 = 128. Alpha
            // 0 is handled apart to avoid dividing by zero, and the cap keeps the result within a
            // byte.
            return static_cast<std::uint8_t>(a == 0 ? 0
                                                    : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        // Taking bytes by shifting gives the order A, R, G, B whatever the machine's endianness.
        bytes.push_back(static_cast<std::uint8_t>(a));
        bytes.push_back(straight((pixel >> 16) & 0xff));
        bytes.push_back(straight((pixel >> 8) & 0xff));
        bytes.push_back(straight(pixel & 0xff));
    }
    return bytes;
}

GdkPixbuf* IconImage::pixbuf() const {
    GdkPixbuf* made = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    guchar* row = gdk_pixbuf_get_pixels(made);
    // Rows may be padded, so the output steps by the stride, while the source is packed tightly.
    const int stride = gdk_pixbuf_get_rowstride(made);
    const std::vector<std::uint8_t> argb = network_argb();
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::size_t at =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) *
                4;
            guchar* out = row + y * stride + x * 4;
            // The pixbuf wants R, G, B, A, so alpha moves from first to last.
            out[0] = argb[at + 1];
            out[1] = argb[at + 2];
            out[2] = argb[at + 3];
            out[3] = argb[at];
        }
    }
    return made;
}

}  // namespace app
