// Lines of standard input with a bound on what one line may keep in memory.
#pragma once
#include <cstddef>
#include <istream>
#include <optional>
#include <string>

namespace command_shell {

struct InputLine {
    std::string text;       // without its newline; empty when too long
    bool too_long = false;  // the line was longer than the bound, read to its end and dropped
};

// The next line of `in`, or nothing at the end of the input.
std::optional<InputLine> read_line(std::istream& in, std::size_t max_bytes);

}  // namespace command_shell
