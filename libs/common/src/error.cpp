/*
 * Keeps a message with a flat list of causes, outermost first, and joins them all with ": ".
 */
#include "vlmx/error.hpp"

namespace vlmx {

Error Error::wrap(std::string message, const Error& cause) {
    Error outer(std::move(message));
    outer.causes_.reserve(1 + cause.causes_.size());
    // Wrapping "b" (caused by "c") in "a" stores b, then c, and reads "a: b: c".
    outer.causes_.push_back(cause.message_);
    outer.causes_.insert(outer.causes_.end(), cause.causes_.begin(), cause.causes_.end());
    return outer;
}

Error& Error::caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
}

std::string Error::full_text() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": ";
        text += cause;
    }
    return text;
}

}  // namespace vlmx
