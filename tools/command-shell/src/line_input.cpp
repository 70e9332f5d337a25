/*
 * Reads one line byte by byte, keeping at most max_bytes of it; a last line without a newline
 * still counts.
 */
#include "line_input.hpp"

namespace command_shell {

std::optional<InputLine> read_line(std::istream& in, std::size_t max_bytes) {
    std::streambuf* buffer = in.rdbuf();
    InputLine line;
    bool any = false;
    for (;;) {
        const auto c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) return std::nullopt;
            return line;
        }
        any = true;
        if (c == '\n') return line;
        if (line.too_long) continue;
        if (line.text.size() == max_bytes) {
            line.too_long = true;
            // Swapping frees the memory at once, where clear() could keep the capacity.
            std::string().swap(line.text);
            continue;
        }
        line.text.push_back(static_cast<char>(c));
    }
}

}  // namespace command_shell
