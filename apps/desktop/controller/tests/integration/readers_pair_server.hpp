// A private PulseAudio server carrying the virtual pair that the setup script
// makes. It also listens on a fixed socket, so that a restarted server has
// the same address.
#pragma once
#include <unistd.h>

#include <audio_io/testing/pulse_server.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace readers_test {

class VirtualPairServer {
public:
    explicit VirtualPairServer(bool pipewire = false)
        : pipewire_(pipewire),
          folder_(std::filesystem::temp_directory_path() / ("vlmx-readers-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        start();
    }
    ~VirtualPairServer() {
        server_.reset();
        std::filesystem::remove_all(folder_);
    }

    // PipeWire has no start-up script: its address changes with a restart.
    void start() {
        audio_io::testing::PulseServerOptions options{.pipewire = pipewire_};
        if (!pipewire_) {
            options.extra_script_lines = {"load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                          socket().string()};
        }
        server_ = std::make_unique<audio_io::testing::PulseServer>(options);
    }
    void stop() { server_.reset(); }
    void make_pair() { server_->run({VLMX_SETUP_VIRTUAL_MIC}); }
    audio_io::testing::Process record() {
        return server_->run_async({"parecord", "--device=vellumix_mic", "--latency-msec=20",
                                   (server_->folder() / "take.wav").string()});
    }
    std::string address() const { return pipewire_ ? server_->address() : "unix:" + socket().string(); }

private:
    std::filesystem::path socket() const { return folder_ / "native"; }
    bool pipewire_;
    std::filesystem::path folder_;
    std::unique_ptr<audio_io::testing::PulseServer> server_;
};

}  // namespace readers_test
