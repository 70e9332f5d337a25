// Names the calling thread. Linux keeps at most 15 bytes; longer names are
// cut at a character boundary, never an error.
#pragma once
#include <string>
#include <string_view>

namespace vlmx {

void set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it.
std::string current_thread_name();

}  // namespace vlmx
