// The default-input service's memory of the replaced input, kept in the
// application preferences (key previousDefaultInput).
#pragma once
#include <memory>

#include "controller/core/shell_services.hpp"
#include "services/prefs.hpp"

namespace shell {

// Translates the remembered input between the controller's type and the preferences record, field
// by field, and holds no copy of its own, so each call reaches the shared store. An empty optional
// passes through in both directions: reading gives none when nothing is stored, and setting none
// hands the store an empty value.
class PreviousInputGlue final : public controller::PreviousInputPrefs {
public:
    explicit PreviousInputGlue(std::shared_ptr<prefs::AppPrefsStore> prefs) : prefs_(std::move(prefs)) {}

    std::optional<controller::RememberedInput> previous_default_input() const override {
        auto stored = prefs_->previous_default_input();
        if (!stored) return std::nullopt;
        return controller::RememberedInput{stored->uid, stored->name};
    }
    std::expected<void, std::string> set_previous_default_input(
        std::optional<controller::RememberedInput> input) override {
        std::optional<prefs::StoredInput> stored;
        if (input) stored = prefs::StoredInput{input->uid, input->name};
        // The store's save result is returned unchanged; after a failed save the new value still
        // stands in memory.
        return prefs_->set_previous_default_input(std::move(stored));
    }

private:
    const std::shared_ptr<prefs::AppPrefsStore> prefs_;
};

}  // namespace shell
