// The help pages the page links to, by a fixed key. On Linux the system
// settings pages become the desktop's sound settings; the loopback drivers'
// pages have no counterpart here.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "virtual_mic/runner.hpp"
#include "vlmx/program_path.hpp"

namespace commands::help_links {

// The full path of an executable program on PATH, or none.
using ProgramFinder = std::function<std::optional<std::string>(std::string_view program)>;

// "Unknown link: {}" for a key not in the table, a text naming the key when it
// has no page on Linux, "Could not open the browser: {}" when nothing opened.
std::expected<void, std::string> open(
    std::string_view key, const virtual_mic::runner::CommandRunner& runner,
    const ProgramFinder& find = [](std::string_view program) { return vlmx::find_on_path(program); });

}  // namespace commands::help_links
