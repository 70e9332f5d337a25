// Call detection on PulseAudio (and PipeWire through pipewire-pulse): the
// virtual microphone counts as read while at least one running recording
// stream other than a level meter is connected to it.
//
// A connection of its own, served by the thread "vlmx-readers", subscribes to
// source, source-output and server events; after each one it lists the
// sources and their streams again, keeps the answer, and pings the callback
// when the answer or the source it found changed. When the server goes away
// the answer is Unknown and it reconnects every second; a reconnection lists
// again, so the source is found afresh after a restart of the server. poll()
// never talks to the server: it reads the kept answer (waiting, the first
// time only, a bounded while for the first listing).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "controller/governor/readers.hpp"

namespace readers {

struct PulseReadersOptions {
    // An address such as "unix:/run/.../native"; none for the client
    // configuration's default (PULSE_SERVER and so on).
    std::optional<std::string> server{};
    std::chrono::milliseconds reconnect_delay{1000};
    // How long the first poll waits for the first listing.
    std::chrono::milliseconds first_answer{2000};
};

class PulseReaders final : public ReaderSource {
public:
    explicit PulseReaders(PulseReadersOptions options = {});
    // Clears the callback before the connection goes, so that a ping arriving
    // meanwhile calls nothing.
    ~PulseReaders() override;
    PulseReaders(const PulseReaders&) = delete;
    PulseReaders& operator=(const PulseReaders&) = delete;

    void watch(std::shared_ptr<const WatchCallback> callback) override;
    ReaderPoll poll() override;
    bool can_detect() const override { return true; }

    // Times a connection was made and subscribed, the first one included.
    unsigned connections() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace readers
