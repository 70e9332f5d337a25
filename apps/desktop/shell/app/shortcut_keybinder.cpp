// The global shortcut through keybinder's X key grabs. Grabs happen on the
// main thread; a caller on another thread waits for it there. A press
// starts a short thread that switches processing with a confirmation.
#include <keybinder.h>

#include <fmt/format.h>

#include <future>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/hud.hpp"
#include "app/shortcut_service.hpp"
#include "app/x11_keys.hpp"
#include "vlmx/thread_name.hpp"

namespace app {

namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

template <typename F>
auto on_main(F work) -> decltype(work()) {
    if (on_main_thread()) return work();
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
}

// Held keys repeat their press (GDK asks X for repeats without releases):
// only the first press of a hold acts, until a key is released.
bool g_held = false;

void on_press(const char*, void*) {
    if (std::exchange(g_held, true)) return;
    try {
        std::thread([] {
            vlmx::set_current_thread_name("vlmx-shortcut");
            toggle_with_hud();
        }).detach();
    } catch (const std::system_error&) {
    }
}

class KeybinderService final : public shortcut::Service {
public:
    bool parses(std::string_view canonical) override { return accelerator_for(canonical).has_value(); }

    std::expected<void, BindError> bind(std::string_view canonical) override {
        const auto accel = accelerator_for(canonical);
        if (!accel) return std::unexpected(BindError{false, "the key is not known"});
        return on_main([&]() -> std::expected<void, BindError> {
            if (!ready()) return std::unexpected(BindError{true, "this desktop gives no global key grabs"});
            if (!keybinder_bind(accel->c_str(), on_press, nullptr))
                return std::unexpected(BindError{false, "the key grab was refused"});
            return {};
        });
    }

    void unbind(std::string_view canonical) override {
        const auto accel = accelerator_for(canonical);
        if (!accel) return;
        on_main([&] {
            if (ready()) keybinder_unbind_all(accel->c_str());
        });
    }

private:
    // keybinder needs an X display (XWayland counts).
    static bool ready() {
        static const bool supported = [] {
            GdkDisplay* display = gdk_display_get_default();
            if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return false;
            keybinder_init();
            on_key_release([] { g_held = false; });
            return static_cast<bool>(keybinder_supported());
        }();
        return supported;
    }
};

}  // namespace

std::optional<std::string> accelerator_for(std::string_view canonical) {
    for (const bool lower : {false, true}) {
        std::string accel = shortcut::accelerator(canonical, lower);
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel.c_str(), &key, &mods);
        if (key != 0) return accel;
    }
    return std::nullopt;
}

shortcut::Registry& shortcut_registry() {
    static shortcut::Registry registry(std::make_shared<KeybinderService>());
    return registry;
}

}  // namespace app
