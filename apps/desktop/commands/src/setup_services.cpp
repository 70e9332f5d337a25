/*
 * Builds the services behind the setup guide, forwards their audio events to the page, and runs
 * the virtual-microphone script. build_setup_services chooses simulated or system parts once, and
 * the commands then share the result without asking which kind they have. run_setup_script reads
 * the script's exit status and printed lines and turns them into a sentence for the user.
 */
#include "commands/setup_services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "controller/devices/virtualmic.hpp"
#include "services/defaultinput_glue.hpp"
#include "setup_audio/setupaudio_system_io.hpp"
#include "vlmx/text.hpp"

namespace commands {

namespace {

// Splits on newlines, trims each line and drops blank ones: "a\n\n b\n" gives "a" and "b". The
// results are views into the text, so the text must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = vlmx::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::shared_ptr<SetupServices> build_setup_services(
    bool simulate, std::shared_ptr<devices::DeviceSource> devices,
    std::shared_ptr<prefs::AppPrefsStore> prefs, std::shared_ptr<AppHandle> app,
    std::shared_ptr<const virtual_mic::runner::CommandRunner> runner) {
    auto services = std::make_shared<SetupServices>();
    services->simulated = simulate;
    services->runner = std::move(runner);
    // The script may not be found. That is no failure here; run_virtual_mic_setup checks for it
    // when the user asks for set-up.
    services->setup_script = virtualmic::find_setup_script();
    std::shared_ptr<setupaudio::SetupIo> io;
    std::shared_ptr<defaultinput::DefaultInputBackend> backend;
    // Permission, backend and audio are switched together, so a simulated run does not mix in
    // system versions of these three.
    if (simulate) {
        // Starts undecided and is given an authorized outcome, so the guide's permission step can
        // be walked through without a system prompt.
        services->permission = std::make_shared<micperm::SimulatedMicPermission>(
            micperm::MicPermission::NotDetermined, micperm::MicPermission::Authorized);
        backend = defaultinput::SimulatedDefaultInput::standard(std::string(defaultinput::kVirtualMicUid));
        io = std::make_shared<setupaudio::SimulatedIo>();
    } else {
        services->permission = std::make_shared<micperm::SystemMicPermission>();
        backend = std::make_shared<defaultinput::SystemDefaultInput>();
        io = std::make_shared<setupaudio::SystemIo>();
    }
    // The preferences go in through the glue object, which gives the service its store for the
    // previous input that undo relies on.
    services->default_input = std::make_shared<defaultinput::DefaultInput>(
        std::move(backend), std::make_shared<shell::PreviousInputGlue>(std::move(prefs)));
    services->audio = std::make_shared<setupaudio::SetupAudio>(
        std::move(io), std::move(devices), std::make_shared<ShellSetupEvents>(std::move(app)),
        setupaudio::take_root());
    return services;
}

// The result of the emit is dropped: a level that does not reach the page must not disturb the
// audio work that reported it.
void ShellSetupEvents::level(const setupaudio::LevelEvent& event) {
    (void)app_->emit("setup-level", setupaudio::to_json(event).dump());
}

void ShellSetupEvents::record(const setupaudio::RecordEvent& event) {
    (void)app_->emit("setup-record", setupaudio::to_json(event).dump());
}

void ShellSetupEvents::playback(const setupaudio::PlaybackEvent& event) {
    (void)app_->emit("setup-playback", setupaudio::to_json(event).dump());
}

// Gives the check its own duration, counted up to 10 s, plus 8 s of slack: 500 gives 8500 ms and
// 60000 gives 18000 ms. Capping before adding also keeps a huge duration from overflowing the sum.
std::chrono::milliseconds verify_wait_limit(std::optional<std::uint64_t> duration_ms) {
    const std::uint64_t d = duration_ms.value_or(1500);
    return std::chrono::milliseconds(std::min<std::uint64_t>(d, 10000) + 8000);
}

std::expected<std::string, std::string> run_setup_script(const virtual_mic::runner::CommandRunner& runner,
                                                         const std::filesystem::path& script,
                                                         bool persistent) {
    std::vector<std::string> args;
    if (persistent) args.emplace_back("--persist");
    auto ran = runner.run(script.string(), args);
    if (!ran) {
        // A timeout gets its own wording, since the general message would only show the system's
        // error text.
        if (ran.error() == std::errc::timed_out)
            return std::unexpected(std::string(
                "Could not create the virtual microphone: the sound server did not answer in time."));
        return std::unexpected(
            fmt::format("Could not run the virtual-microphone setup: {}", ran.error().message()));
    }
    // An empty code, meaning no exit status, differs from 0 and so counts as failure. It appears
    // as -1 if the script printed no reason.
    if (ran->code != 0) {
        const auto said = lines(ran->stderr);
        std::string reason = said.empty()
                                 ? fmt::format("the setup script failed (status {})", ran->code.value_or(-1))
                                 : std::string(said.back());
        const std::string prefix = fmt::format("{}: ", virtualmic::kSetupScriptName);
        // Removes the script's own name from the front, as the user's message already says what
        // failed.
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return std::unexpected(fmt::format("Could not create the virtual microphone: {}", reason));
    }
    bool created = false;
    std::optional<std::string> written;
    for (const auto line : lines(ran->stdout)) {
        if (line.starts_with("Created ")) created = true;
        // "Wrote " is six characters, so "Wrote /x/y" leaves "/x/y". If several such lines appear,
        // the last one is used.
        if (line.starts_with("Wrote ")) written = std::string(line.substr(6));
    }
    // Success without a "Created " line means the script found nothing to create, so the message
    // says the microphone is already there.
    std::string message = created ? "Created \u201cVellumix Output\u201d and \u201cVellumix Microphone\u201d."
                                  : "\u201cVellumix Microphone\u201d is already there.";
    if (written) message += fmt::format(" They come back after a restart (saved in {}).", *written);
    return message;
}

}  // namespace commands
