// Making the virtual microphone the system default input for applications
// that take the default, and undoing that. The input that was the default
// before is remembered in the preferences. Every operation is a short
// sequence of backend and preference calls, run on a bounded helper thread;
// the service holds no lock of its own.
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/shell_services.hpp"

namespace defaultinput {

// The virtual microphone's device id; on Linux it stands for the source the
// setup script makes ("vellumix_mic", described "Vellumix Microphone").
inline constexpr std::string_view kVirtualMicUid = "com.vellumix.mic";

// A system input device: its id and its name.
struct InputRef {
    std::string uid;
    std::string name;
    friend bool operator==(const InputRef&, const InputRef&) = default;
};

using Lookup = std::expected<std::optional<InputRef>, std::string>;

// Shared between threads.
class DefaultInputBackend {
public:
    virtual ~DefaultInputBackend() = default;
    virtual Lookup current() = 0;
    virtual Lookup find(const std::string& uid) = 0;
    virtual std::expected<void, std::string> set(const std::string& uid) = 0;
    virtual bool supported() const = 0;
    virtual bool simulated() const = 0;
};

// The sound server's default source (PulseAudio, or PipeWire through
// pipewire-pulse). One short connection per call, with a time limit.
class SystemDefaultInput final : public DefaultInputBackend {
public:
    // `server` none: the usual server (PULSE_SERVER or the session's).
    explicit SystemDefaultInput(std::optional<std::string> server = std::nullopt);
    Lookup current() override;
    Lookup find(const std::string& uid) override;
    std::expected<void, std::string> set(const std::string& uid) override;
    bool supported() const override { return true; }
    bool simulated() const override { return false; }

private:
    std::optional<std::string> server_;
};

// A fixed list in memory, for simulated devices.
class SimulatedDefaultInput final : public DefaultInputBackend {
public:
    SimulatedDefaultInput(std::vector<InputRef> devices, std::optional<std::string> current);
    // The built-in microphone (the default) and the virtual microphone.
    static std::shared_ptr<SimulatedDefaultInput> standard(std::string virtual_uid);

    Lookup current() override;
    Lookup find(const std::string& uid) override;
    std::expected<void, std::string> set(const std::string& uid) override;
    bool supported() const override { return true; }
    bool simulated() const override { return true; }

private:
    const std::vector<InputRef> devices_;
    std::mutex mutex_;
    std::optional<std::string> current_;
};

struct DefaultInputInfo {
    bool supported = false;
    std::optional<std::string> current_name;
    bool is_virtual_mic = false;
    bool undo_available = false;
    std::optional<std::string> previous_name;
    bool simulated = false;
    friend bool operator==(const DefaultInputInfo&, const DefaultInputInfo&) = default;

    std::string to_json() const;
};

class DefaultInput {
public:
    DefaultInput(std::shared_ptr<DefaultInputBackend> backend,
                 std::shared_ptr<controller::PreviousInputPrefs> prefs,
                 std::string virtual_uid = std::string(kVirtualMicUid));

    // Never fails: an unreadable default counts as none.
    DefaultInputInfo info();
    std::expected<DefaultInputInfo, std::string> make_virtual_mic_default();
    std::expected<DefaultInputInfo, std::string> undo();

private:
    std::expected<void, std::string> forget();

    const std::shared_ptr<DefaultInputBackend> backend_;
    const std::shared_ptr<controller::PreviousInputPrefs> prefs_;
    const std::string virtual_uid_;
};

}  // namespace defaultinput
