// Where a program named on a command line would be found: the search of the
// directories in PATH that every caller of an outside program shares.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vlmx {

// The full path of the first executable regular file called `program` in the
// colon-separated directories of `search_path`. Only absolute directories
// count: an empty or relative entry would make the answer depend on the
// working directory. A name holding a slash is not a program name.
std::optional<std::string> find_on_path(std::string_view program, std::string_view search_path);

// The same search over the process's PATH; none when PATH is not set.
std::optional<std::string> find_on_path(std::string_view program);

}  // namespace vlmx
