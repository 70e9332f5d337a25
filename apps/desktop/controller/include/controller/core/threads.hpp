// Starting the controller's detached threads. Creation can fail (the system
// is out of threads); callers decide what that means, so the starter is a
// seam tests can make fail.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace controller {

// Starts `body` on a new detached thread named `name`; the error is the
// system's text. The body's exceptions are caught and logged.
using ThreadStarter =
    std::function<std::expected<void, std::string>(std::string_view name, std::function<void()> body)>;

std::expected<void, std::string> start_detached(std::string_view name, std::function<void()> body);

}  // namespace controller
