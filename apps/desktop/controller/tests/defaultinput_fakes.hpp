// A preferences double that keeps the remembered input in memory and can be
// told to refuse saving.
#pragma once
#include <mutex>

#include "controller/core/shell_services.hpp"

namespace defaultinput_test {

class MemoryPrefs final : public controller::PreviousInputPrefs {
public:
    std::optional<controller::RememberedInput> previous_default_input() const override {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    std::expected<void, std::string> set_previous_default_input(
        std::optional<controller::RememberedInput> input) override {
        std::lock_guard lock(mutex_);
        if (refuse) return std::unexpected(std::string("Could not save the preferences: disk full"));
        stored_ = std::move(input);
        return {};
    }
    bool refuse = false;

private:
    mutable std::mutex mutex_;
    std::optional<controller::RememberedInput> stored_;
};

}  // namespace defaultinput_test
