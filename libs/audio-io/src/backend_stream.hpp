// A running stream of either host, as the typed stream layer drives it. Its
// data and errors go to a pulse::StreamCallbacks, which both hosts call
// from their own threads under the same real-time rules.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace audio_io::detail {

class BackendStream {
public:
    virtual ~BackendStream() = default;
    // Starts the callbacks. Control threads only.
    virtual std::expected<void, std::string> start() = 0;
    // The frames per callback the server serves.
    virtual std::uint32_t granted_buffer_frames() const = 0;
    // The frames between the stream and its device as the server reports
    // them now (any thread); nothing where the host does not say.
    virtual std::optional<std::uint32_t> server_latency_frames() const { return std::nullopt; }
};

}  // namespace audio_io::detail
