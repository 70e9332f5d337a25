// Device listing in a child process of the program itself, so that a device
// layer that hangs can be killed. Two lookups in a row without an answer
// switch to the fallback (in-process listing) for the rest of the run.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/devices/source.hpp"

namespace devices {

// The child reads at most this much of its output; more is no answer.
inline constexpr std::size_t MAX_CHILD_OUTPUT = 4 * 1024 * 1024;

class ChildDevices final : public DeviceSource {
public:
    ChildDevices(std::filesystem::path program, std::vector<std::string> arguments,
                 std::chrono::milliseconds limit, std::shared_ptr<DeviceSource> fallback);

    // This program (/proc/self/exe) with the listing flag; nothing when the
    // running executable cannot be found.
    static std::optional<ChildDevices> for_this_program(std::chrono::milliseconds limit,
                                                        std::shared_ptr<DeviceSource> fallback);

    DevicesResult list() override;
    bool watch(ChangeCallback callback) override;

    std::uint32_t failures_in_a_row() const { return failures_->load(); }

private:
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<DeviceSource> fallback_;
    // Shared so that the source stays copyable into an optional.
    std::shared_ptr<std::atomic<std::uint32_t>> failures_;
};

}  // namespace devices
