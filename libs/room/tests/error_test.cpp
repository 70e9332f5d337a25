/*
 * Pins the text that message() gives for each error in a table, together with the index its kind
 * reports. A second case covers a network error without text of its own, which falls back on the
 * message of its error code.
 */
#include "room/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace room::error {
namespace {

TEST(RoomError, EveryKindDisplaysItsTextInDeclarationOrder) {
    const std::vector<std::pair<Error, std::string>> cases = {
        {Config{"no slots"}, "invalid configuration: no slots"},
        {Malformed{"trailing bytes"}, "malformed message: trailing bytes"},
        {BadCode{"needs 8 characters"}, "room code is not valid: needs 8 characters"},
        {HandshakeFailed{}, "handshake failed (wrong room code, or not a room host)"},
        {NoAnswer{}, "the host did not answer"},
        {IdentityMismatch{}, "the host's identity does not match the invite"},
        {RoomFull{}, "the room is full"},
        {Crypto{"output buffer too small"}, "crypto: output buffer too small"},
        {Network{std::make_error_code(std::errc::invalid_argument),
                 "a room binds a specific local-network address, never a public or unspecified one"},
         "network: a room binds a specific local-network address, never a public or unspecified one"},
        {Discovery{"browser stopped"}, "discovery: browser stopped"},
        {Echo{echo_cancellation::error::Error(echo_cancellation::error::UnsupportedSampleRate{44100})},
         "echo canceller: unsupported sample rate 44100 Hz (16000, 32000 and 48000 are supported)"},
        {Resampler{"ratio out of range"}, "resampler: ratio out of range"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The row number doubles as the expected kind index, so rows must stay in declaration
        // order: RoomFull is row 6 and must report 6. A kind inserted in the middle needs its row
        // at the same place.
        EXPECT_EQ(cases[i].first.kind().index(), i);
        EXPECT_EQ(cases[i].first.message(), cases[i].second);
    }
}

TEST(RoomError, NetworkErrorWithoutOwnTextShowsTheSystemMessage) {
    const Error e = Network{std::make_error_code(std::errc::connection_refused), ""};
    // The expected text comes from the same error code because the wording of system messages
    // differs between platforms.
    EXPECT_EQ(e.message(), "network: " + std::make_error_code(std::errc::connection_refused).message());
}

}  // namespace
}  // namespace room::error
