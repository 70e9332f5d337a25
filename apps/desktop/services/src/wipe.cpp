#include "services/wipe.hpp"

#include <unistd.h>

namespace wipe {

std::expected<void, std::string> delete_all_app_data(ControllerData& controller, prefs::AppPrefsStore& prefs,
                                                     bool delete_recordings) {
    auto controller_result = controller.delete_all_data(delete_recordings);
    auto prefs_result = prefs.wipe();
    // rmdir removes only an empty folder and never a link in its place; a
    // folder that still holds something stays, without an error.
    const std::filesystem::path folder = controller.settings_path().parent_path();
    if (!folder.empty()) ::rmdir(folder.c_str());
    if (!controller_result) return controller_result;
    return prefs_result;
}

}  // namespace wipe
