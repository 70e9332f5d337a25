/*
 * Installs a GDK filter that sees X events before GDK handles them, calls the given function on
 * key releases and lets each event continue.
 */
#include "app/x11_keys.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace app {

namespace {

GdkFilterReturn watch(GdkXEvent* xevent, GdkEvent*, gpointer released) {
    if (static_cast<XEvent*>(xevent)->type == KeyRelease) reinterpret_cast<void (*)()>(released)();
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void on_key_release(void (*released)()) {
    gdk_window_add_filter(nullptr, watch, reinterpret_cast<gpointer>(released));
}

}  // namespace app
