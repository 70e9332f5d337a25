// A login item in memory whose calls can be made to fail.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "services/prefs.hpp"

namespace shell_testing {

// Both methods take the lock, so they may be called from several threads. The public fields let a
// test set up and inspect the state.
class FakeLoginItems final : public prefs::LoginItems {
public:
    std::expected<bool, std::string> is_enabled() override {
        std::lock_guard lock(lock_);
        if (query_error) return std::unexpected(*query_error);
        return enabled;
    }
    prefs::Result set_enabled(bool on) override {
        std::lock_guard lock(lock_);
        // Counted before the error check, so failed attempts count too.
        ++set_calls;
        // A failed change leaves enabled as it was.
        if (set_error) return std::unexpected(*set_error);
        enabled = on;
        return {};
    }

    bool enabled = false;
    int set_calls = 0;
    // While set, the matching call fails with this text each time.
    std::optional<std::string> query_error;
    std::optional<std::string> set_error;

private:
    std::mutex lock_;
};

}  // namespace shell_testing
