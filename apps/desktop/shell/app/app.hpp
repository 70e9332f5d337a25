// The running desktop application: the GTK application, its web-view
// windows, the long-lived services the start-up registers, and the paths
// that end the process. Everything here runs on the main thread unless a
// function says otherwise.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/source.hpp"
#include "controller/governor/governor.hpp"
#include "controller/governor/startup.hpp"
#include "services/prefs.hpp"
#include "shell/bridge_rules.hpp"
#include "shell/window_sink.hpp"

namespace app {

// Runs `work` on the main thread (at once when called there).
void post_to_main(std::function<void()> work);

// One web-view window, known by its label.
struct WebWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bridge::Listeners listeners;
    // Mirrors of the window's state for other threads.
    std::atomic<bool> visible{false};
    std::atomic<bool> minimised{false};
};

struct App {
    GtkApplication* gtk = nullptr;
    std::vector<std::string> arguments;
    bool set_up = false;
    int exit_status = 0;

    // Managed state, in registration order; absent until registered.
    bool selftest = false;
    std::shared_ptr<prefs::AppPrefsStore> prefs;
    std::shared_ptr<governor::Governor> governor;
    std::shared_ptr<governor::EngineHost> governor_host;
    std::shared_ptr<controller::Controller> controller;
    // What the setup guide's services are built from.
    bool simulate = false;
    std::shared_ptr<devices::DeviceSource> devices;

    std::shared_ptr<shell::ShellSink> sink;
    std::unique_ptr<shell::CommandDispatcher> commands;

    // Created on the main thread; read by other threads only through the
    // atomics of a window that exists for the whole run.
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;

    WebWindow* window(std::string_view label);
};

App& the_app();

// The web views (web_window.cpp).
WebKitWebContext* web_context();
// The folders where the web views keep their caches and site data.
std::vector<std::filesystem::path> web_storage_folders();
WebWindow& create_web_window(std::string label, std::string address, const char* title, int width, int height,
                             int min_width, int min_height);
// Delivers `event` to the listeners of every window (label empty) or of the
// windows with `label`. Main thread.
void deliver_event(std::string_view label, std::string_view event, const std::string& payload_json);

// The window host the event sink talks to.
std::shared_ptr<shell::WindowHost> window_host();

// The window commands (window_commands.cpp), carried out on the main thread;
// the reply is the result's JSON text or the failure text.
void run_window_command(WebWindow& caller, const std::string& name, const nlohmann::json& args,
                        const shell::Reply& reply);
void show_main_window();

// The command layer's dispatcher over the registered services
// (command_layer.cpp).
std::unique_ptr<shell::CommandDispatcher> command_layer(std::shared_ptr<governor::StartupSteps> startup);

// The set-up hook (startup_sequence.cpp); an error ends the process.
std::expected<void, std::string> set_up();

// Ending the process (exit.cpp).
void request_exit(int status);
void run_bounded_shutdown();
[[noreturn]] void restart();

}  // namespace app
