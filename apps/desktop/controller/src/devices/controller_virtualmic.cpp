// The setup guide's virtual-microphone check, on the controller's devices
// and settings.
#include "controller/core/controller.hpp"

namespace controller {

std::expected<virtualmic::VirtualMicInfo, std::string> Controller::virtual_mic_status() {
    // Device listing comes before state_mutex_ is taken, so a slow listing does not hold up other
    // users of the settings.
    auto listed = config_.devices->list();
    if (!listed) return std::unexpected(listed.error());
    std::optional<std::string> input;
    std::optional<std::string> output;
    {
        std::lock_guard lock(state_mutex_);
        input = state_.settings.input_device;
        output = state_.settings.output_device;
    }
    // In simulation the && stops early, so the setup tool is not looked for and counts as absent.
    return virtualmic::inspect(*listed, input, output, config_.simulate,
                               !config_.simulate && virtualmic::setup_tool_found());
}

}  // namespace controller
