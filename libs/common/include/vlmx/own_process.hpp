// Whether a sound-server stream belongs to this process, from the process id
// the client library puts in its properties ("application.process.id"). The
// program's own capture and meter streams must never count as a reader, a
// call or someone else using a microphone.
#pragma once
#include <string_view>

namespace vlmx {

// `process_id` is the property's text; empty or not a number: not ours.
bool is_own_process(std::string_view process_id);

}  // namespace vlmx
