// The command layer behind the page bridge: its dispatcher with the shell's
// handle to the application (events, the file dialog, windows, exit).
#include <future>

#include "app/app.hpp"
#include "app/popover.hpp"
#include "app/shortcut_service.hpp"
#include "app/tray.hpp"
#include "commands/dispatcher.hpp"
#include "commands/recording_control.hpp"
#include "commands/setup_services.hpp"
#include "commands/shell_entry.hpp"
#include "commands/shell_services.hpp"
#include "virtual_mic/runner.hpp"

namespace app {

namespace {

// Holds no state of its own: each call goes to the running application. Window work is posted to
// the main thread, so these methods can be called from others.
class GtkAppHandle final : public commands::AppHandle {
public:
    std::optional<commands::GovernorAccess> governor() override {
        App& app = the_app();
        // Looked up on each call, so a governor registered after this handle was made is still
        // found.
        if (!app.governor) return std::nullopt;
        return commands::GovernorAccess{app.governor, app.governor_host};
    }
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
        the_app().sink->emit_all(event, std::string(payload_json));
        return {};
    }
    // Blocks the caller until the dialog closes. The posted work may capture locals by reference
    // because get() keeps this frame alive until the answer is set. Called on the main thread, the
    // work runs at once, so the answer is ready before get().
    std::optional<commands::Picked> pick_file(const commands::FileDialogRequest& request) override {
        std::promise<std::optional<commands::Picked>> chosen;
        auto answer = chosen.get_future();
        post_to_main([&] {
            WebWindow* main = the_app().window(shell::kMainLabel);
            GtkFileChooserNative* dialog =
                gtk_file_chooser_native_new(request.title.c_str(), main ? main->window : nullptr,
                                            GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            for (const auto& filter : request.filters) {
                GtkFileFilter* gtk_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
                for (const auto& extension : filter.extensions) {
                    gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
                }
                // The chooser takes over the filter's floating reference, so it isn't released
                // here.
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
            }
            // Stays empty when the user cancels.
            std::optional<commands::Picked> picked;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                // A local path is preferred; a choice without one, such as a remote file, is
                // passed on as its URI. GTK hands over both strings, so they are freed here.
                if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    picked = commands::PickedPath{path};
                    g_free(path);
                } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
                    picked = commands::PickedUrl{uri};
                    g_free(uri);
                }
            }
            g_object_unref(dialog);
            // Must come last: it wakes the waiting thread, whose return ends the life of the
            // captured request and promise.
            chosen.set_value(std::move(picked));
        });
        return answer.get();
    }
    std::expected<std::string, std::string> change_shortcut(std::string_view new_text,
                                                            std::string_view old_text) override {
        return shortcut_registry().change(new_text, old_text);
    }
    void open_setup_guide() override {
        // The app:: prefix is needed, since the bare name would find this member instead of the
        // free function.
        post_to_main([] { app::open_setup_guide(); });
    }
    void show_main_window() override {
        post_to_main([] { app::show_main_window(); });
    }
    void hide_popover() override {
        post_to_main([] { app::hide_popover(); });
    }
    // Unlike the window calls, this and the two below run on the calling thread.
    void exit(int code) override { request_exit(code); }
    void shutdown_bounded() override { run_bounded_shutdown(); }
    [[noreturn]] void restart() override { app::restart(); }
};

}  // namespace

// Copies the service pointers as they are now, so the services must be registered first; one
// registered later would stay null in this state.
std::unique_ptr<shell::CommandDispatcher> command_layer(std::shared_ptr<governor::StartupSteps> startup) {
    App& app = the_app();
    auto handle = std::make_shared<GtkAppHandle>();
    auto runner = std::make_shared<virtual_mic::runner::SystemRunner>();
    // The handle and the runner are each shared between the setup services and the dispatcher's
    // state, so both work through the same objects.
    commands::ManagedState state{
        .controller = app.controller,
        .prefs = app.prefs,
        .selftest = app.selftest,
        .app = handle,
        .setup = commands::build_setup_services(app.simulate, app.devices, app.prefs, handle, runner),
        .startup = std::move(startup),
        .runner = runner,
        .recordings = nullptr,  // none of the shell's own: the controller's recorder
    };
    return std::make_unique<commands::ShellEntry>(
        std::make_shared<commands::Dispatcher>(std::move(state), std::make_shared<commands::BlockingPool>()));
}

}  // namespace app
