// The program's entry: the device-listing child mode, else the desktop
// application with its web-view windows and event loop.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <glib-unix.h>

#include "app/app.hpp"
#include "controller/devices/probe.hpp"
#include "shell/window_sink.hpp"

namespace app {

App& the_app() {
    static App app;
    return app;
}

WebWindow* App::window(std::string_view label) {
    const auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
}

void post_to_main(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// What the windows are made from; built once before the loop starts.
struct Context {
    const char* title = "Vellumix";
    int width = 1100;
    int height = 760;
    int min_width = 960;
    int min_height = 680;
};

Context build_context_on_big_stack() {
    struct Job {
        Context context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->context = Context{};
            } catch (...) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (made != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fputs("the generated application context panicked during its creation\n", stderr);
        std::fflush(stderr);
        _exit(101);
    }
    return job.context;
}

void on_activate(GApplication*, gpointer data) {
    App& app = the_app();
    if (app.set_up) {
        // Opened again: show the main window when nothing is visible.
        for (const auto& [label, win] : app.windows) {
            if (gtk_widget_get_visible(GTK_WIDGET(win->window))) return;
        }
        show_main_window();
        return;
    }
    app.set_up = true;
    const auto& context = *static_cast<const Context*>(data);
    create_web_window(std::string(shell::kMainLabel), "index.html", context.title, context.width,
                      context.height, context.min_width, context.min_height);
    if (auto done = set_up(); !done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        std::fflush(stderr);
        _exit(1);
    }
}

[[noreturn]] int run(int argc, char** argv) {
    App& app = the_app();
    for (int i = 0; i < argc; ++i) app.arguments.emplace_back(argv[i]);
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs(
            "vellumix: there is no display to show the window on (DISPLAY or WAYLAND_DISPLAY is not set or "
            "cannot be opened)\n",
            stderr);
        _exit(1);
    }
    const Context context = build_context_on_big_stack();
    app.gtk = gtk_application_new("com.vellumix.app", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), const_cast<Context*>(&context));
    // A session that ends asks politely: quit the usual way, settings written.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                request_exit(0);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    // The arguments are ours (--autostart); the application sees none.
    char* name = argv[0];
    const int status = g_application_run(G_APPLICATION(app.gtk), 1, &name);
    // The final exit: stop what is left, then end without running the
    // destructors that helper threads still running might race with.
    run_bounded_shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status != 0 ? status : app.exit_status);
}

}  // namespace

}  // namespace app

int main(int argc, char** argv) {
    // Whatever the program and its web processes create (settings, takes,
    // the web view's databases) is the person's alone.
    ::umask(077);
    devices::probe_main(argc, argv);
    app::run(argc, argv);
}
