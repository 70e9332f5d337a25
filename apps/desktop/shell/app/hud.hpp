// The on-screen confirmation: a click-through pill near the top of the
// screen that confirms a processing switch (1.2 s) or warns about the
// microphone level or the call app (3 s), and the three processing actions
// behind the tray menu and the shortcut that confirm through it.
#pragma once
#include <cstdint>

#include "controller/status/processing_state.hpp"

namespace app {

// Shows the message now and hides it after its time unless a newer message
// came. Any thread.
void hud_show_msg(std::uint8_t kind, std::uint8_t value);

// The confirmation's page has drawn its first frame: the window may show.
// Main thread.
void hud_page_painted();

// On worker threads only (they wait for the governor). Without a governor
// (the self-test) they do nothing.
void toggle_with_hud();
void set_mode_with_hud(processing::ProcessingMode mode);
void set_quality_with_hud(processing::Quality quality);

}  // namespace app
