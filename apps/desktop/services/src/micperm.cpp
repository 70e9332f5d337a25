/*
 * Gives microphone permission states their text names, packs a state into a record and its JSON
 * form, and provides a simulated permission whose state is guarded by a lock.
 */
#include "services/micperm.hpp"

namespace micperm {

std::string_view permission_text(MicPermission permission) {
    switch (permission) {
        case MicPermission::NotDetermined:
            return "notDetermined";
        case MicPermission::Restricted:
            return "restricted";
        case MicPermission::Denied:
            return "denied";
        case MicPermission::Authorized:
            return "authorized";
        case MicPermission::Unsupported:
            return "unsupported";
        case MicPermission::Unknown:
            return "unknown";
    }
    // Reached only by a value outside the listed enumerators; with no default case above, the
    // compiler can warn when a new enumerator is left out.
    return "unknown";
}

MicPermissionInfo make_info(MicPermission status, bool simulated) {
    // Asking is possible only while the user has not decided, so can_request is derived from the
    // status.
    return {status, status == MicPermission::NotDetermined, simulated};
}

nlohmann::ordered_json to_json(const MicPermissionInfo& info) {
    nlohmann::ordered_json out;
    out["status"] = permission_text(info.status);
    out["canRequest"] = info.can_request;
    out["simulated"] = info.simulated;
    return out;
}

MicPermission SimulatedMicPermission::status() {
    std::lock_guard lock(lock_);
    return state_;
}

std::expected<MicPermission, std::string> SimulatedMicPermission::request() {
    std::lock_guard lock(lock_);
    // The prepared answer replaces the state only while it is undecided, so a repeated request
    // cannot turn a denial into a grant.
    if (state_ == MicPermission::NotDetermined) state_ = answer_;
    return state_;
}

}  // namespace micperm
