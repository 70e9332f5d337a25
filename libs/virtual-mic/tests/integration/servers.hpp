// The sound servers the integration tests run against: PulseAudio, and
// pipewire-pulse on a private PipeWire stack (skipped where PipeWire is not
// installed). A suite derives from OnEachServer and is instantiated with
// VLMX_ON_EACH_SERVER(Suite).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "audio_io/testing/pulse_server.hpp"

namespace virtual_mic_test {

enum class Server { PulseAudio, PipeWire };

class OnEachServer : public testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (pipewire() && !audio_io::testing::PulseServer::pipewire_available()) {
            GTEST_SKIP() << "PipeWire (pipewire, wireplumber, pipewire-pulse, dbus-daemon) is not installed";
        }
    }
    bool pipewire() const { return GetParam() == Server::PipeWire; }
    // Four daemons take longer to come up than one, above all on a busy machine.
    audio_io::testing::PulseServerOptions options() const {
        return {.ready_timeout = std::chrono::milliseconds(pipewire() ? 15000 : 5000),
                .pipewire = pipewire()};
    }
};

inline std::string server_name(const testing::TestParamInfo<Server>& info) {
    return info.param == Server::PipeWire ? "PipeWire" : "PulseAudio";
}

}  // namespace virtual_mic_test

#define VLMX_ON_EACH_SERVER(suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Servers, suite,                                                                            \
        testing::Values(virtual_mic_test::Server::PulseAudio, virtual_mic_test::Server::PipeWire), \
        virtual_mic_test::server_name)
