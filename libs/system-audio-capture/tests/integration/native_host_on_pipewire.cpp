// The system-audio capture's cases on the PipeWire run exercise the native PipeWire host,
// chosen before any case opens a host.
#include "audio_io/testing/pulse_server.hpp"

namespace {
[[maybe_unused]] const bool kNativeHost = audio_io::testing::use_the_native_host_on_the_pipewire_run();
}  // namespace
