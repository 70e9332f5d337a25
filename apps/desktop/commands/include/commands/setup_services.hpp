// The services behind the setup guide's commands, registered once by the
// shell, and the adapter that turns the guide's audio progress into window
// events.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/shell_services.hpp"
#include "controller/devices/defaultinput.hpp"
#include "controller/devices/source.hpp"
#include "services/micperm.hpp"
#include "services/prefs.hpp"
#include "setup_audio/setupaudio.hpp"
#include "virtual_mic/runner.hpp"

namespace commands {

struct SetupServices {
    std::shared_ptr<micperm::MicPermissionSource> permission;
    std::shared_ptr<defaultinput::DefaultInput> default_input;
    std::shared_ptr<setupaudio::SetupAudio> audio;
    std::shared_ptr<const virtual_mic::runner::CommandRunner> runner;
    bool simulated = false;
    // The program's virtual-microphone setup script, when it was found.
    std::optional<std::filesystem::path> setup_script;
};

// Sends "setup-level", "setup-record" and "setup-playback" to every window;
// a failed delivery is dropped. Safe from any thread.
class ShellSetupEvents final : public setupaudio::SetupEvents {
public:
    explicit ShellSetupEvents(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
    void level(const setupaudio::LevelEvent& event) override;
    void record(const setupaudio::RecordEvent& event) override;
    void playback(const setupaudio::PlaybackEvent& event) override;

private:
    const std::shared_ptr<AppHandle> app_;
};

// The services of this run: simulated ones (permission, default input and
// audio) with simulated devices, else the system's. The replaced default
// input is remembered in `prefs`.
std::shared_ptr<SetupServices> build_setup_services(
    bool simulate, std::shared_ptr<devices::DeviceSource> devices,
    std::shared_ptr<prefs::AppPrefsStore> prefs, std::shared_ptr<AppHandle> app,
    std::shared_ptr<const virtual_mic::runner::CommandRunner> runner);

// How long `setup_verify_virtual_mic` waits for its answer: the smaller of
// the duration (1500 ms when absent) and 10 s, plus 8 s.
std::chrono::milliseconds verify_wait_limit(std::optional<std::uint64_t> duration_ms);

// Runs the setup script (with "--persist" when asked) and words its outcome:
// what was made or already there, else the script's own reason.
std::expected<std::string, std::string> run_setup_script(const virtual_mic::runner::CommandRunner& runner,
                                                         const std::filesystem::path& script,
                                                         bool persistent);

}  // namespace commands
