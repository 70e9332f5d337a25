// X key events that GDK does not hand to the application: the release of a
// key held under a global grab. Kept apart so that Xlib's macros stay out of
// every other file.
#pragma once

namespace app {

// Calls `released` on the main thread for every key release X reports.
void on_key_release(void (*released)());

}  // namespace app
