// Device-list changes from PulseAudio: a subscription to sinks, sources and
// the server on a connection of its own, with its own mainloop thread. When
// the server goes away it reconnects every second until it is back, and a
// reconnection counts as a change.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace devwatch {

class PulseListener {
public:
    // `server`: an address such as "unix:/run/.../native"; nothing for the
    // client configuration's default (PULSE_SERVER and so on). Fails when the
    // first connection and subscription do not succeed within `timeout`.
    static std::expected<std::unique_ptr<PulseListener>, std::string> start(
        std::function<void()> on_change, std::optional<std::string> server = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    ~PulseListener();
    PulseListener(const PulseListener&) = delete;
    PulseListener& operator=(const PulseListener&) = delete;

    // Times the connection was (re)established, the first one included.
    unsigned connections() const;

    struct State;

private:
    explicit PulseListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace devwatch
