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

namespace commands::help_links {

// The full path of an executable program on PATH, or none.
using ProgramFinder = std::function<std::optional<std::string>(std::string_view program)>;
std::optional<std::string> find_on_path(std::string_view program);

// "Unknown link: {}" for a key not in the table, a text naming the key when it
// has no page on Linux, "Could not open the browser: {}" when nothing opened.
std::expected<void, std::string> open(std::string_view key, const virtual_mic::runner::CommandRunner& runner,
                                      const ProgramFinder& find = find_on_path);

}  // namespace commands::help_links
