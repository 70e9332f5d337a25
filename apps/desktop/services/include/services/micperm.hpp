// The microphone permission the setup guide shows and asks for. A Linux
// desktop asks no permission for the microphone outside sandboxes, so the
// system source answers "unsupported"; simulated runs use a source that moves
// from "notDetermined" to its configured answer at the first request.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace micperm {

enum class MicPermission : std::uint8_t {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
    Unsupported = 4,
    Unknown = 5,
};

// "notDetermined", "restricted", "denied", "authorized", "unsupported", "unknown".
std::string_view permission_text(MicPermission permission);

// The answer of the permission commands.
struct MicPermissionInfo {
    MicPermission status = MicPermission::Unknown;
    bool can_request = false;  // exactly when the status is notDetermined
    bool simulated = false;
    friend bool operator==(const MicPermissionInfo&, const MicPermissionInfo&) = default;
};

MicPermissionInfo make_info(MicPermission status, bool simulated);

// {"status", "canRequest", "simulated"} in that order.
nlohmann::ordered_json to_json(const MicPermissionInfo& info);

// May be called from several threads at once.
class MicPermissionSource {
public:
    virtual ~MicPermissionSource() = default;
    virtual MicPermission status() = 0;
    // Asks the user; the state afterwards, or an error text.
    virtual std::expected<MicPermission, std::string> request() = 0;
    virtual bool simulated() const { return false; }
};

class SystemMicPermission final : public MicPermissionSource {
public:
    MicPermission status() override { return MicPermission::Unsupported; }
    // There is nobody to ask: the state stays as it is.
    std::expected<MicPermission, std::string> request() override { return status(); }
};

class SimulatedMicPermission final : public MicPermissionSource {
public:
    // The shell builds it with notDetermined and authorized.
    SimulatedMicPermission(MicPermission initial, MicPermission answer) : state_(initial), answer_(answer) {}

    MicPermission status() override;
    std::expected<MicPermission, std::string> request() override;
    bool simulated() const override { return true; }

private:
    std::mutex lock_;
    MicPermission state_;
    const MicPermission answer_;
};

}  // namespace micperm
