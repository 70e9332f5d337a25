// What the command layer needs of the application shell, as interfaces the
// shell implements over its windows, dialogs and event emission (the command
// layer itself never touches the desktop toolkit). Tests and the command
// shell tool use small implementations of their own.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/window_commands.hpp"
#include "controller/governor/governor.hpp"
#include "controller/governor/host.hpp"

namespace commands {

// One named file-type filter of an open-file dialog.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    std::string title;
    std::vector<FileFilter> filters;
};

// The dialog's choice, as the toolkit hands it back: a file path (raw bytes)
// or a URL.
struct PickedPath {
    std::string path;
};
struct PickedUrl {
    std::string url;
};
using Picked = std::variant<PickedPath, PickedUrl>;

// The governor and the engine host it drives; absent in the self-test mode.
struct GovernorAccess {
    std::shared_ptr<governor::Governor> governor;
    std::shared_ptr<governor::EngineHost> host;
};

// The shell's handle to the running application, the window actions with
// it. Every operation may be called from any thread; the shell moves what
// needs its main thread there.
class AppHandle : public WindowActions {
public:
    virtual ~AppHandle() = default;
    virtual std::optional<GovernorAccess> governor() = 0;
    // Sends a named event with a JSON payload to every window.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
    // Shows an open-file dialog for one file, attached to the main window when
    // it can be, and blocks until the user chooses (the choice) or cancels.
    virtual std::optional<Picked> pick_file(const FileDialogRequest& request) = 0;
    // Normalises and registers a global shortcut; on failure registers the old
    // one again. The normalised text, or the error text.
    virtual std::expected<std::string, std::string> change_shortcut(std::string_view new_text,
                                                                    std::string_view old_text) = 0;
};

}  // namespace commands
