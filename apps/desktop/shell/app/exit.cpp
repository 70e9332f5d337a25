// The paths that end the process: an exit request (quit, the self-test's
// report) runs the bounded shutdown and quits the loop with its status; a
// restart runs it and starts the program again in this process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/app.hpp"
#include "shell/shutdown.hpp"

namespace app {

void run_bounded_shutdown() {
    App& app = the_app();
    (void)bounded_shutdown::shutdown_bounded(bounded_shutdown::targets(app.governor, app.controller));
}

void request_exit(int status) {
    App& app = the_app();
    app.exit_status = status;
    // Let the reply reach the page first, then stop and quit.
    post_to_main([] {
        run_bounded_shutdown();
        g_application_quit(G_APPLICATION(the_app().gtk));
    });
}

void restart() {
    run_bounded_shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> argv;
    for (auto& argument : the_app().arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::perror("could not restart");
    _exit(1);
}

}  // namespace app
