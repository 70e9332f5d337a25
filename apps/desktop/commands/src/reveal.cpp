/*
 * Shows a file in the desktop's file manager by running helper programs. reveal_path turns the
 * given text into an existing, normalized absolute path, then asks the file manager over D-Bus to
 * select the item. If that fails, it opens the containing folder with xdg-open instead. Both
 * attempts go through run_ok, which turns a child's outcome into success or one line of text.
 */
#include "commands/reveal.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vlmx/text.hpp"

namespace commands::reveal {

namespace {

namespace fs = std::filesystem;
using virtual_mic::runner::CommandRunner;

// "/" is kept so that path separators survive. Bytes above 127 match no range, so each byte of a
// UTF-8 character is escaped separately.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

// The child's failure in words: its system error, or what it printed.
std::expected<void, std::string> run_ok(const CommandRunner& runner, std::string_view program,
                                        const std::vector<std::string>& args) {
    auto output = runner.run(program, args);
    if (!output) return std::unexpected(fmt::format("{}: {}", program, output.error().message()));
    // The code is optional, and an empty optional also differs from 0. A child ended by a signal
    // therefore lands here too, and is told apart below only if it printed nothing.
    if (output->code != 0) {
        const auto message = vlmx::trim_white_space(output->stderr);
        if (!message.empty()) return std::unexpected(std::string(message));
        return std::unexpected(output->code ? fmt::format("{} ended with status {}", program, *output->code)
                                            : fmt::format("{} was ended by a signal", program));
    }
    return {};
}

std::expected<void, std::string> show_item(const CommandRunner& runner, const fs::path& absolute) {
    // The URI holds only unreserved characters, "/", ":" and "%", so it can
    // sit inside the quoted array text unescaped.
    return run_ok(runner, "gdbus",
                  {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                   "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                   fmt::format("['{}']", file_uri(absolute.native())), ""});
}

std::expected<void, std::string> open_folder(const CommandRunner& runner, const fs::path& absolute) {
    // An absolute folder path never starts with "-", so it cannot read as an
    // option.
    return run_ok(runner, "xdg-open", {absolute.parent_path().native()});
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
    std::string out = "file://";
    for (const char ch : absolute_path) {
        // Without the cast, a byte above 127 could be a negative char and would not format as two
        // hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c))
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::expected<void, std::string> reveal_path(const CommandRunner& runner, const std::string& path) {
    const auto not_found = [&] { return std::unexpected(fmt::format("The file was not found: {}", path)); };
    // A NUL is refused because the system calls would stop reading the path there and look up a
    // shorter one.
    if (vlmx::trim_white_space(path).empty() || path.find('\0') != std::string::npos) return not_found();
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec) || ec) return not_found();
    fs::path absolute = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) return not_found();
    // "/home/u/Music/" ends in an empty file name, which would make parent_path() the folder
    // itself. Dropping the slash gives "/home/u/Music". The root "/" has no relative part and
    // stays as it is.
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    auto shown = show_item(runner, absolute);
    if (shown) return {};
    // Only this second error is reported. The reason the first attempt failed is dropped.
    auto opened = open_folder(runner, absolute);
    if (opened) return {};
    return std::unexpected(fmt::format("Could not show the file in the file manager: {}", opened.error()));
}

}  // namespace commands::reveal
