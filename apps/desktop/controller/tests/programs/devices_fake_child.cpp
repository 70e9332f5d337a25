// A scripted device-listing child: argv[1] says how it misbehaves. With a
// folder as argv[2] it first leaves a file there, so tests can count starts.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

const char* const OK_REPORT =
    R"({"Ok":{"inputs":[{"id":"pulseaudio:mic","name":"Mic","isDefault":true,"sampleRate":48000,"channels":1}],)"
    R"("outputs":[{"id":"pulseaudio:spk","name":"Speaker","isDefault":true,"sampleRate":null,"channels":null}]}})";

void say(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The pipes open in this process other than its own standard output, as
// "pipe:[inode]" texts separated by spaces.
std::string foreign_pipes() {
    std::string pipes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "unknown";
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == STDOUT_FILENO || fd == ::dirfd(dir)) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "pipe:", 5) == 0) {
            pipes += std::string(pipes.empty() ? "" : " ") + target;
        }
    }
    ::closedir(dir);
    return pipes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "ok";
    if (argc > 2) {
        const std::string marker = std::string(argv[2]) + "/" + std::to_string(::getpid());
        ::close(::open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    if (mode == "ok") {
        say(std::string(OK_REPORT) + "\n");
    } else if (mode == "log-after") {
        say("starting up\n" + std::string(OK_REPORT) + "\nlisted 2 devices\r\n");
    } else if (mode == "err") {
        say("{\"Err\":\"no sound server\"}\n");
    } else if (mode == "garbage") {
        say("{\"Ok\": not json\n\x01\x02 {{{\n");
    } else if (mode == "duplicate") {
        say(R"({"Ok":{"inputs":[],"outputs":[],"inputs":[]}})"
            "\n");
    } else if (mode == "huge") {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 10; ++i) say(chunk);
        say("\n" + std::string(OK_REPORT) + "\n");
    } else if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (mode == "grandchild") {
        if (::fork() == 0) {
            // Keeps the parent's pipe open long after this child has ended.
            std::this_thread::sleep_for(std::chrono::seconds(20));
            return 0;
        }
        say(std::string(OK_REPORT) + "\n");
    } else if (mode == "fds") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        say("{\"Err\":\"pipes:" + foreign_pipes() + "\"}\n");
    }
    // "silent" and anything else: no output at all.
    return 0;
}
