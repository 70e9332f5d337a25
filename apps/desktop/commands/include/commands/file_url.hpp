// Turning the file dialog's URL answer into a local path.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace commands::file_url {

// The percent-decoded path of a URL whose host is absent or "localhost" and
// whose path begins with "/"; otherwise "URL is not a valid path".
std::expected<std::string, std::string> to_path(std::string_view url);

}  // namespace commands::file_url
