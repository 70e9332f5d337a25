// Showing a file in the desktop's file manager: the file manager is asked over
// D-Bus to show the item selected in its folder; when none answers, the
// folder that holds it is opened instead. The item itself is never opened or
// run. Children are started from argument lists through the command runner.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "virtual_mic/runner.hpp"

namespace commands::reveal {

// "file://" and the absolute path, every byte but the unreserved ones and "/"
// percent-encoded.
std::string file_uri(std::string_view absolute_path);

// "The file was not found: {}" for an empty, blank or missing path (the text
// as given), "Could not show the file in the file manager: {}" when neither
// the file manager nor the folder could be opened.
std::expected<void, std::string> reveal_path(const virtual_mic::runner::CommandRunner& runner,
                                             const std::string& path);

}  // namespace commands::reveal
