// One handler per command, named after it. Each fetches its parameters in
// order (application handle, governor, managed states, then arguments; the
// first that fails ends the call) and then does its work.
#pragma once
#include "commands/answer.hpp"
#include "commands/args.hpp"
#include "commands/state.hpp"

namespace commands {

using Handler = Answer (*)(const Context& ctx, const args::Args& args);

// Synchronous: window and process actions, run on the shell's main thread.
Answer selftest_enabled(const Context& ctx, const args::Args& args);
// Takes both parameters although window::get_app_version needs neither, because every handler must
// match the Handler pointer type.
Answer get_app_version(const Context& ctx, const args::Args& args);
Answer open_setup_guide(const Context& ctx, const args::Args& args);
Answer selftest_report(const Context& ctx, const args::Args& args);
// WindowActions::restart is [[noreturn]], so once it is called no statement after it runs and no
// Answer can be returned from there.
Answer restart_app(const Context& ctx, const args::Args& args);
Answer quit_app(const Context& ctx, const args::Args& args);
// WindowActions::show_main_window hides the popover itself, so a caller need not send hide_popover
// first.
Answer show_main_window(const Context& ctx, const args::Args& args);
Answer hide_popover(const Context& ctx, const args::Args& args);

// Engine, settings, presets and devices.
Answer get_app_state(const Context& ctx, const args::Args& args);
Answer update_settings(const Context& ctx, const args::Args& args);
Answer start_engine(const Context& ctx, const args::Args& args);
Answer stop_engine(const Context& ctx, const args::Args& args);
Answer save_preset(const Context& ctx, const args::Args& args);
Answer load_preset(const Context& ctx, const args::Args& args);
Answer delete_preset(const Context& ctx, const args::Args& args);
Answer list_devices(const Context& ctx, const args::Args& args);
Answer set_master_muted(const Context& ctx, const args::Args& args);
Answer fix_call_app_output(const Context& ctx, const args::Args& args);

// Processing modes.
Answer get_processing_state(const Context& ctx, const args::Args& args);
Answer set_processing_mode(const Context& ctx, const args::Args& args);
Answer set_processing_enabled(const Context& ctx, const args::Args& args);
Answer set_quality(const Context& ctx, const args::Args& args);
Answer set_shortcut(const Context& ctx, const args::Args& args);

// Recordings and files.
Answer start_recording(const Context& ctx, const args::Args& args);
Answer stop_recording(const Context& ctx, const args::Args& args);
// RecordingControl::list_all has no error result, and NoRecordingControl lists no takes, so an
// empty list can also mean that the run has no controller.
Answer list_recordings(const Context& ctx, const args::Args& args);
// RecordingControl::delete_recording hands back the takes left after the deletion, so its success
// value is a list and not a bare acknowledgement.
Answer delete_recording(const Context& ctx, const args::Args& args);
Answer reveal_path(const Context& ctx, const args::Args& args);
// AppHandle::pick_file blocks until the user chooses or cancels, so this work must stay off the
// main thread. The choice may be a path or a URL, and file_url::to_path accepts a URL only with no
// host or "localhost".
Answer pick_audio_file(const Context& ctx, const args::Args& args);

// Preferences, data and help.
Answer get_app_prefs(const Context& ctx, const args::Args& args);
Answer set_app_prefs(const Context& ctx, const args::Args& args);
Answer delete_all_data(const Context& ctx, const args::Args& args);
Answer open_help_link(const Context& ctx, const args::Args& args);

// Rooms, and the self-test's room-code check.
Answer room_host_start(const Context& ctx, const args::Args& args);
Answer room_join(const Context& ctx, const args::Args& args);
Answer room_leave(const Context& ctx, const args::Args& args);
Answer room_kick(const Context& ctx, const args::Args& args);
Answer room_set_mode(const Context& ctx, const args::Args& args);
Answer room_discover(const Context& ctx, const args::Args& args);
Answer get_room_status(const Context& ctx, const args::Args& args);
Answer selftest_room_code_check(const Context& ctx, const args::Args& args);

// The setup guide.
Answer get_virtual_mic_status(const Context& ctx, const args::Args& args);
// SetupServices::setup_script is optional, so a run may have no script to hand to
// run_setup_script.
Answer run_virtual_mic_setup(const Context& ctx, const args::Args& args);
Answer get_default_input(const Context& ctx, const args::Args& args);
Answer set_default_input_to_virtual_mic(const Context& ctx, const args::Args& args);
// Relies on the replaced input that the default-input service remembers in the preferences, so it
// belongs after set_default_input_to_virtual_mic.
Answer undo_default_input(const Context& ctx, const args::Args& args);
// verify_wait_limit bounds the wait: no duration gives 1500 ms + 8 s = 9.5 s, while 20000 ms is
// cut to 10 s and gives 18 s.
Answer setup_verify_virtual_mic(const Context& ctx, const args::Args& args);
// With simulated devices the permission service is simulated too, so the answer then does not
// reflect the system's own setting.
Answer get_mic_permission(const Context& ctx, const args::Args& args);
Answer request_mic_permission(const Context& ctx, const args::Args& args);
Answer detect_installed_apps(const Context& ctx, const args::Args& args);
Answer open_zoom(const Context& ctx, const args::Args& args);
Answer setup_meter_start(const Context& ctx, const args::Args& args);
Answer setup_meter_stop(const Context& ctx, const args::Args& args);
// Progress of the guide's audio reaches the windows as events through ShellSetupEvents, separately
// from this answer; a failed delivery is dropped, so a page can miss one.
Answer setup_record_start(const Context& ctx, const args::Args& args);
Answer setup_play(const Context& ctx, const args::Args& args);
Answer setup_play_stop(const Context& ctx, const args::Args& args);
Answer setup_cleanup(const Context& ctx, const args::Args& args);

}  // namespace commands
