// A text error with an optional chain of causes, outermost first. Components
// with their own error types use it for the "message: cause: cause" form.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vlmx {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps `cause` (with its own chain) under a new outer message.
    static Error wrap(std::string message, const Error& cause);

    // Appends one more cause at the end of the chain.
    Error& caused_by(std::string cause);

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message and every cause joined with ": ".
    std::string full_text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

}  // namespace vlmx
