/*
 * Turns a handler's result into the JSON text of the reply and words the failures that are
 * internal.
 */
#include "commands/answer.hpp"

#include <fmt/format.h>

#include "records/json_writer.hpp"

namespace commands {

std::string to_json(const Answer& answer) {
    // A successful answer already holds JSON text and goes out as it stands; only an error needs
    // quoting.
    if (answer) return *answer;
    std::string out;
    api::append_json_string(out, answer.error());
    return out;
}

std::string internal_error(std::string_view description) {
    return fmt::format("Internal error: {}", description);
}

}  // namespace commands
