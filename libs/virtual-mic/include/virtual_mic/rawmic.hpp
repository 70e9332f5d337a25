// Whether any program is using the computer's built-in microphone, so that
// the application can tell when a call application reads the raw microphone
// instead of the virtual one.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace virtual_mic::rawmic {

enum class RawMicCheck : std::uint8_t {
    NotRunning = 0,  // no program uses the built-in microphone
    Running = 1,     // some program uses it
    Unknown = 2,     // no built-in microphone was found, or the query failed
};

// One capture source as the sound server describes it.
struct SourceFacts {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    bool is_monitor = false;  // the monitor of a sink, never a microphone
    std::string form_factor;  // device.form_factor
    std::string bus;          // device.bus
    std::string api;          // device.api
};

// One recording stream (a reader of a source).
struct ReaderFacts {
    std::uint32_t source = 0;  // index of the source it reads
    std::string application;   // application.name, may be empty
    bool corked = false;       // paused: the source is not running for it
    bool own_process = false;  // opened by this program
};

struct SourceSnapshot {
    std::vector<SourceFacts> sources;
    std::vector<ReaderFacts> readers;
};

// The built-in microphone is the first non-monitor source whose device is
// internal: form factor "internal", or an ALSA card on the PCI bus.
const SourceFacts* find_builtin(std::span<const SourceFacts> sources);

// Running when the built-in microphone has a recording stream of another
// program that is not paused; Unknown when there is no built-in microphone.
RawMicCheck decide(const SourceSnapshot& snapshot);

namespace platform {

// The sources and their readers from the sound server (PULSE_SERVER or the
// user's default server; never starts one). None when the server cannot be
// asked within two seconds.
std::optional<SourceSnapshot> query_sources();

// decide() over query_sources(); Unknown when the query fails.
RawMicCheck builtin_running_somewhere();

}  // namespace platform

}  // namespace virtual_mic::rawmic
