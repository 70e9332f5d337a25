/*
 * Parses the whole text as a decimal number and compares it with getpid(); "", "+12" and "12x"
 * never match.
 */
#include "vlmx/own_process.hpp"

#include <unistd.h>

#include <charconv>

namespace vlmx {

bool is_own_process(std::string_view process_id) {
    long long pid = 0;
    const auto [end, ec] = std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
    return ec == std::errc{} && end == process_id.data() + process_id.size() && pid == ::getpid();
}

}  // namespace vlmx
