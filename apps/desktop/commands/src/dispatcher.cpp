/*
 * Maps a command name to its handler and runs it, either at once on the calling thread or as a job
 * on the worker pool, as the table entry's kind says. dispatch() finds the entry, and run() builds
 * the context and arguments and calls the handler inside blocking(). The state gets its defaults
 * once, in the constructor, and is then shared read-only, so a pooled job keeps it alive even if
 * the dispatcher is gone. call() wraps dispatch() for callers that want to wait for the answer.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <future>

#include <fmt/format.h>

#include "commands/blocking.hpp"
#include "commands/controller_recordings.hpp"
#include "commands/handlers.hpp"

namespace commands {

namespace {

// The name views a string literal and the table is static, so a pointer to an entry can be kept
// for the life of the program.
struct Entry {
    std::string_view name;
    Kind kind;
    Handler handler;
};

// The order carries no meaning beyond find() returning the first match, so a repeated name would
// hide the later entry. Async handlers can run at the same time on several workers and must allow
// for that; Sync handlers run on whichever thread calls dispatch().
constexpr std::array TABLE{
    Entry{"get_app_state", Kind::Async, get_app_state},
    Entry{"update_settings", Kind::Async, update_settings},
    Entry{"start_engine", Kind::Async, start_engine},
    Entry{"stop_engine", Kind::Async, stop_engine},
    Entry{"save_preset", Kind::Async, save_preset},
    Entry{"load_preset", Kind::Async, load_preset},
    Entry{"delete_preset", Kind::Async, delete_preset},
    Entry{"list_devices", Kind::Async, list_devices},
    Entry{"set_master_muted", Kind::Async, set_master_muted},
    Entry{"fix_call_app_output", Kind::Async, fix_call_app_output},
    Entry{"get_processing_state", Kind::Async, get_processing_state},
    Entry{"set_processing_mode", Kind::Async, set_processing_mode},
    Entry{"set_processing_enabled", Kind::Async, set_processing_enabled},
    Entry{"set_quality", Kind::Async, set_quality},
    Entry{"set_shortcut", Kind::Async, set_shortcut},
    Entry{"start_recording", Kind::Async, start_recording},
    Entry{"stop_recording", Kind::Async, stop_recording},
    Entry{"list_recordings", Kind::Async, list_recordings},
    Entry{"delete_recording", Kind::Async, delete_recording},
    Entry{"reveal_path", Kind::Async, reveal_path},
    Entry{"pick_audio_file", Kind::Async, pick_audio_file},
    Entry{"get_app_prefs", Kind::Async, get_app_prefs},
    Entry{"set_app_prefs", Kind::Async, set_app_prefs},
    Entry{"delete_all_data", Kind::Async, delete_all_data},
    Entry{"open_help_link", Kind::Async, open_help_link},
    Entry{"room_host_start", Kind::Async, room_host_start},
    Entry{"room_join", Kind::Async, room_join},
    Entry{"room_leave", Kind::Async, room_leave},
    Entry{"room_kick", Kind::Async, room_kick},
    Entry{"room_set_mode", Kind::Async, room_set_mode},
    Entry{"room_discover", Kind::Async, room_discover},
    Entry{"get_room_status", Kind::Async, get_room_status},
    Entry{"selftest_room_code_check", Kind::Async, selftest_room_code_check},
    Entry{"get_virtual_mic_status", Kind::Async, get_virtual_mic_status},
    Entry{"run_virtual_mic_setup", Kind::Async, run_virtual_mic_setup},
    Entry{"get_default_input", Kind::Async, get_default_input},
    Entry{"set_default_input_to_virtual_mic", Kind::Async, set_default_input_to_virtual_mic},
    Entry{"undo_default_input", Kind::Async, undo_default_input},
    Entry{"setup_verify_virtual_mic", Kind::Async, setup_verify_virtual_mic},
    Entry{"get_mic_permission", Kind::Async, get_mic_permission},
    Entry{"request_mic_permission", Kind::Async, request_mic_permission},
    Entry{"detect_installed_apps", Kind::Async, detect_installed_apps},
    Entry{"open_zoom", Kind::Async, open_zoom},
    Entry{"setup_meter_start", Kind::Async, setup_meter_start},
    Entry{"setup_meter_stop", Kind::Async, setup_meter_stop},
    Entry{"setup_record_start", Kind::Async, setup_record_start},
    Entry{"setup_play", Kind::Async, setup_play},
    Entry{"setup_play_stop", Kind::Async, setup_play_stop},
    Entry{"setup_cleanup", Kind::Async, setup_cleanup},
    Entry{"selftest_enabled", Kind::Sync, selftest_enabled},
    Entry{"get_app_version", Kind::Sync, get_app_version},
    Entry{"open_setup_guide", Kind::Sync, open_setup_guide},
    Entry{"selftest_report", Kind::Sync, selftest_report},
    Entry{"restart_app", Kind::Sync, restart_app},
    Entry{"quit_app", Kind::Sync, quit_app},
    Entry{"show_main_window", Kind::Sync, show_main_window},
    Entry{"hide_popover", Kind::Sync, hide_popover},
};

// These bounds follow the table: quit_app has 8 characters and set_default_input_to_virtual_mic
// has 32. A new name outside the range is never found unless the bounds change with it.
constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 32;

// The length check turns away impossible names before the scan. The match is exact, including
// case.
const Entry* find(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& entry : TABLE) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

// The context and arguments are built inside the callback, so anything thrown while building them
// is raised within blocking(), just as if the handler had thrown it. The arguments are taken by
// reference and must stay alive until this returns.
Answer run(const ManagedState& state, const Entry& entry, const nlohmann::json& arguments) {
    return blocking([&] {
        const Context ctx(state, entry.name);
        const args::Args args(entry.name, arguments);
        return entry.handler(ctx, args);
    });
}

// Recordings go to the controller's recorder unless the shell registered its own.
ManagedState with_defaults(ManagedState state) {
    // With neither a registered recorder nor a controller, the field stays empty.
    if (!state.recordings && state.controller)
        state.recordings = std::make_shared<ControllerRecordings>(state.controller);
    return state;
}

}  // namespace

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// The defaults are filled in before the state becomes const, since nothing can be added to it
// afterwards.
Dispatcher::Dispatcher(ManagedState state, std::shared_ptr<BlockingPool> pool)
    : state_(std::make_shared<const ManagedState>(with_defaults(std::move(state)))), pool_(std::move(pool)) {}

// Lets a caller learn where a command would run without running it; an unknown name gives nullopt.
std::optional<Kind> Dispatcher::kind(std::string_view name) {
    const Entry* entry = find(name);
    if (!entry) return std::nullopt;
    return entry->kind;
}

// False means only that the name is unknown, and then respond is not called. A known name returns
// true even when the command or the pool fails, because that failure goes out through respond.
bool Dispatcher::dispatch(std::string_view name, nlohmann::json arguments, Responder respond) {
    const Entry* entry = find(name);
    if (!entry) return false;
    if (entry->kind == Kind::Sync) {
        // The answer is delivered on the calling thread before dispatch() returns.
        respond(run(*state_, *entry, arguments));
        return true;
    }
    // The job may outlive this call, so it holds its own share of the state, the moved arguments
    // and a copy of respond. It does not hold the name view, whose text may be gone by then; run()
    // takes the name from the entry. The responder is copied, not moved, because a refusal below
    // still needs it.
    auto job = [state = state_, entry, arguments = std::move(arguments), respond]() mutable {
        respond(run(*state, *entry, arguments));
    };
    // A job that the pool refuses is never run, so this is the one answer the caller gets.
    if (!pool_->submit(std::move(job)))
        respond(std::unexpected(internal_error("the worker pool has stopped")));
    return true;
}

// Blocks until the answer is there. Do not call it from a pool job for an Async command: the job
// holds its worker while waiting, and if all workers wait like this, none is left to run the
// commands they wait for.
Answer Dispatcher::call(std::string_view name, const nlohmann::json& arguments) {
    // The responder gets copied on its way into a job, and a promise can only be moved, so the
    // promise is held through a shared pointer.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    // An unknown name leaves the promise unset, so this must return here and not wait on the
    // future.
    if (!dispatch(name, arguments, [promise](Answer a) { promise->set_value(std::move(a)); }))
        return std::unexpected(not_found(name));
    return answer.get();
}

}  // namespace commands
