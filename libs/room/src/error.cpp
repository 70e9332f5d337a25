/*
 * Turns each kind of error into one line of text by visiting the stored variant. Kinds that carry
 * detail add it after a fixed prefix, while the others have a fixed sentence.
 */
#include "room/error.hpp"

#include <fmt/format.h>

#include "vlmx/overload.hpp"

namespace room::error {

std::string Error::message() const {
    // The visit needs a case for each kind, so a new kind without one does not compile. All cases
    // must return the same type, which is why plain literals are wrapped in std::string.
    return std::visit(vlmx::Overload{
                          [](const Config& e) { return fmt::format("invalid configuration: {}", e.text); },
                          [](const Malformed& e) { return fmt::format("malformed message: {}", e.text); },
                          [](const BadCode& e) { return fmt::format("room code is not valid: {}", e.text); },
                          [](const HandshakeFailed&) {
                              return std::string("handshake failed (wrong room code, or not a room host)");
                          },
                          [](const NoAnswer&) { return std::string("the host did not answer"); },
                          [](const IdentityMismatch&) {
                              return std::string("the host's identity does not match the invite");
                          },
                          [](const RoomFull&) { return std::string("the room is full"); },
                          [](const Crypto& e) { return fmt::format("crypto: {}", e.text); },
                          [](const Network& e) {
                              // Explicit text wins; the system's message for the code is used only
                              // when the text is empty.
                              return fmt::format("network: {}", e.text.empty() ? e.code.message() : e.text);
                          },
                          [](const Discovery& e) { return fmt::format("discovery: {}", e.text); },
                          [](const Echo& e) { return fmt::format("echo canceller: {}", e.error.message()); },
                          [](const Resampler& e) { return fmt::format("resampler: {}", e.text); },
                      },
                      kind_);
}

}  // namespace room::error
