// The global shortcut: what the user typed turned into one canonical text
// ("Alt+Cmd+M": modifiers in the order Ctrl, Alt, Shift, Cmd, then one key),
// its display form with modifier symbols, and the one registration with the
// desktop's key-grab service, replaced on a change and rolled back when a
// new one cannot be had. Cmd is the Super key on Linux.
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shortcut {

inline constexpr std::string_view kUnavailable = "Global shortcuts are not available on this desktop.";

// The desktop's key-grab service.
class Service {
public:
    struct BindError {
        // The desktop gives no global key grabs at all (Wayland without X).
        bool unavailable = false;
        std::string detail;
    };
    virtual ~Service() = default;
    // Whether the service can grab this canonical text at all.
    virtual bool parses(std::string_view canonical) = 0;
    virtual std::expected<void, BindError> bind(std::string_view canonical) = 0;
    virtual void unbind(std::string_view canonical) = 0;
};

std::expected<std::string, std::string> normalize(std::string_view typed, Service& service);

// "Alt+Cmd+M" → "⌥⌘M".
std::string display(std::string_view canonical);

// The key-grab form, "<Alt><Super>M"; `lower_key` lower-cases the key's
// ASCII letters ("Space" → "space").
std::string accelerator(std::string_view canonical, bool lower_key);

// The one registered shortcut (none at start).
class Registry {
public:
    explicit Registry(std::shared_ptr<Service> service) : service_(std::move(service)) {}

    // Replaces the registered shortcut with `canonical`; the same text again
    // changes nothing. On failure none is registered.
    std::expected<void, std::string> register_shortcut(std::string_view canonical);
    // Normalises and registers `requested`; when that fails, registers
    // `previous` again and answers the failure.
    std::expected<std::string, std::string> change(std::string_view requested, std::string_view previous);
    std::optional<std::string> registered() const;

private:
    const std::shared_ptr<Service> service_;
    mutable std::mutex mutex_;
    std::optional<std::string> registered_;
};

}  // namespace shortcut
