// How the controller is built: the shell's configuration (paths, the device
// source and the product switches) and the seams that tests replace (engine,
// clock, thread starter, file modes, time limits).
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/clock.hpp"
#include "controller/core/engine_port.hpp"
#include "controller/core/shell_services.hpp"
#include "controller/core/threads.hpp"
#include "controller/devices/source.hpp"

namespace controller {

struct ControllerConfig {
    std::filesystem::path settings_path;
    std::filesystem::path presets_dir;
    std::filesystem::path recordings_dir;
    // The web view's own folders, which the controller only names.
    std::vector<std::filesystem::path> web_storage_dirs = {};
    std::shared_ptr<devices::DeviceSource> devices;
    bool simulate = false;
    // Whether echo cancellation may be switched on; off in this product.
    bool echo_cancellation = false;
    // Whether rooms may be used; off in this product.
    bool rooms = false;
    // While simulating: the built-in microphone is busy in another program.
    bool simulated_raw_mic_busy = false;
};

struct ControllerTimings {
    // The saver writes at most once per interval.
    std::chrono::nanoseconds saver_interval = std::chrono::milliseconds(500);
    // How long a stop waits for other holders to let go of the engine.
    std::chrono::nanoseconds finish_wait = std::chrono::seconds(3);
    std::chrono::nanoseconds finish_poll = std::chrono::milliseconds(5);
    // The status thread's pace while a window is visible, and while none is.
    std::chrono::nanoseconds monitor_visible = std::chrono::milliseconds(32);
    std::chrono::nanoseconds monitor_hidden = std::chrono::milliseconds(500);
};

// Deletes every take in the recordings folder; the number of files deleted.
using RecordingsWipe = std::function<std::expected<std::size_t, std::string>(const std::filesystem::path&)>;

struct ControllerServices {
    std::shared_ptr<EngineFactory> engines;        // none: the real engine
    std::shared_ptr<Clock> clock;                  // none: the system clock
    ThreadStarter start_thread;                    // none: start_detached
    std::shared_ptr<FilePermissions> permissions;  // none: file modes left as written
    ControllerTimings timings;
    RecordingsWipe delete_recordings;  // none: recordings::delete_all
};

}  // namespace controller
