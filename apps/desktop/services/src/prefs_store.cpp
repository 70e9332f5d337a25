/*
 * Keeps the preferences in one record in memory, backed by a file, and joins them with the login
 * item into the state shown to callers. The constructor loads the file; getters copy out of the
 * record under record_lock_, and preference setters go through change, which alters the record and
 * saves it under the same lock, so that the file sees changes in the order memory did. Whether the
 * application opens at login is asked of login_items_ each time and not taken from the record. The
 * note has a lock of its own and is not saved.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "records/prefs_json.hpp"
#include "services/files.hpp"
#include "services/prefs.hpp"
#include "vlmx/file_input.hpp"
#include "vlmx/private_folders.hpp"
#include "vlmx/text.hpp"

namespace prefs {
namespace {

constexpr std::string_view save_failure = "Could not save the preferences: {}";

// The record of the file's bytes, or why there is none.
std::expected<AppPrefs, std::string> record_of(const std::expected<std::string, std::error_code>& text) {
    if (!text) return std::unexpected(text.error().message());
    // Tested before parsing, so that bad bytes are reported as such and the file is then set aside
    // by load.
    if (!vlmx::is_valid_utf8(*text))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return from_file_text(*text);
}

AppPrefs load(const std::filesystem::path& path) {
    const auto text = vlmx::read_regular_file(path, vlmx::kMaxSmallFileBytes);
    // A missing file is the normal first start, so it gives the defaults without a message or a
    // backup.
    if (!text && text.error() == std::errc::no_such_file_or_directory) return AppPrefs{};
    auto record = record_of(text);
    if (record) return *record;
    // Set aside, so that the next save cannot overwrite what may still be
    // worth reading by hand.
    fmt::print(stderr, "could not read {}: {}; using defaults\n", path.string(), record.error());
    (void)vlmx::keep_as_backup(path);
    return AppPrefs{};
}

}  // namespace

Result save(const std::filesystem::path& path, const AppPrefs& record) {
    auto failed = [](std::string_view why) { return std::unexpected(fmt::format(save_failure, why)); };
    // A bare file name has no parent folder, so there is nothing to create.
    if (path.has_parent_path()) {
        if (const auto error = vlmx::create_private_folders(path.parent_path()))
            return failed(error.message());
    }
    auto text = to_file_text(record);
    if (!text) return failed(text.error());
    if (auto written = files::write_atomically(path, *text, 0600); !written) return failed(written.error());
    return {};
}

bool launched_at_login(std::span<const std::string> arguments) {
    return std::ranges::find(arguments, std::string_view("--autostart")) != arguments.end();
}

AppPrefsStore::AppPrefsStore(std::filesystem::path path, std::shared_ptr<LoginItems> login_items)
    : path_(std::move(path)), login_items_(std::move(login_items)), record_(load(path_)) {}

// Runs the given change on the record and saves the result while record_lock_ is held, so the
// callback must not call methods of the store that take this lock. If the save fails the error is
// returned but the change stays in memory, and the next successful save writes it too.
template <typename Change>
Result AppPrefsStore::change(Change&& change) {
    std::lock_guard lock(record_lock_);
    change(record_);
    return save(path_, record_);
}

AppPrefs AppPrefsStore::prefs() const {
    std::lock_guard lock(record_lock_);
    return record_;
}

AppPrefsState AppPrefsStore::state() const {
    // Working from a copy releases record_lock_ before the login item is asked and note_lock_ is
    // taken, so slow file access does not block the record and the two locks are not held
    // together.
    const AppPrefs record = prefs();
    AppPrefsState state;
    // If the login item cannot be read, both login fields keep their defaults and the rest of the
    // state is still returned.
    if (auto enabled = login_items_->is_enabled()) {
        state.open_at_login = *enabled;
        state.open_at_login_supported = true;
    }
    state.auto_start_engine = record.auto_start_engine;
    state.start_hidden = record.start_hidden;
    state.setup_completed = record.setup_completed;
    std::lock_guard lock(note_lock_);
    state.note = note_;
    return state;
}

std::expected<AppPrefsState, std::string> AppPrefsStore::update(const PrefsPatch& patch) {
    // The login item is switched first, as the step that depends on something outside the record.
    // If it fails, none of the patch reaches the record or the file.
    if (patch.open_at_login) {
        if (auto switched = login_items_->set_enabled(*patch.open_at_login); !switched) {
            return std::unexpected(fmt::format("Could not {} open at login: {}",
                                               *patch.open_at_login ? "turn on" : "turn off",
                                               switched.error()));
        }
    }
    auto saved = change([&patch](AppPrefs& record) {
        if (patch.auto_start_engine) record.auto_start_engine = *patch.auto_start_engine;
        if (patch.start_hidden) record.start_hidden = *patch.start_hidden;
        if (patch.setup_completed) record.setup_completed = *patch.setup_completed;
        // An explicit choice, on or off, counts as the initial one, so apply_login_default will
        // not override it later.
        if (patch.open_at_login) record.login_initialised = true;
    });
    if (!saved) return std::unexpected(saved.error());
    return state();
}

Quality AppPrefsStore::quality() const { return prefs().quality; }

Result AppPrefsStore::set_quality(Quality quality) {
    return change([quality](AppPrefs& record) { record.quality = quality; });
}

ProcessingMode AppPrefsStore::processing_mode() const {
    std::lock_guard lock(record_lock_);
    return record_.processing_mode;
}

ProcessingMode AppPrefsStore::last_on_mode() const {
    std::lock_guard lock(record_lock_);
    return record_.last_on_mode;
}

Result AppPrefsStore::set_processing_mode(ProcessingMode mode) {
    return change([mode](AppPrefs& record) {
        record.processing_mode = mode;
        // Off is not remembered here, so the mode to return to survives it: setting some mode M
        // and then Off leaves processing_mode at Off and last_on_mode at M.
        if (mode != ProcessingMode::Off) record.last_on_mode = mode;
    });
}

bool AppPrefsStore::setup_completed() const {
    std::lock_guard lock(record_lock_);
    return record_.setup_completed;
}

std::string AppPrefsStore::shortcut() const {
    std::lock_guard lock(record_lock_);
    return record_.shortcut;
}

Result AppPrefsStore::set_shortcut(std::string shortcut) {
    return change([&shortcut](AppPrefs& record) { record.shortcut = std::move(shortcut); });
}

std::optional<StoredInput> AppPrefsStore::previous_default_input() const {
    std::lock_guard lock(record_lock_);
    return record_.previous_default_input;
}

Result AppPrefsStore::set_previous_default_input(std::optional<StoredInput> input) {
    return change([&input](AppPrefs& record) { record.previous_default_input = std::move(input); });
}

void AppPrefsStore::set_note(std::optional<std::string> note) {
    std::lock_guard lock(note_lock_);
    note_ = std::move(note);
}

// Turns opening at login on once, unless the user has already chosen. When it is not allowed
// nothing is recorded, so a later call that is allowed can still do it.
void AppPrefsStore::apply_login_default(bool allowed) {
    std::lock_guard lock(record_lock_);
    if (!allowed || record_.login_initialised) return;
    if (auto switched = login_items_->set_enabled(true); !switched) {
        fmt::print(stderr, "could not turn on open at login: {}\n", switched.error());
    }
    // Set even when the switch failed, so the attempt is not repeated on later calls.
    record_.login_initialised = true;
    // This calls save directly because record_lock_ is already held, and change would lock it
    // again.
    if (auto saved = save(path_, record_); !saved) fmt::print(stderr, "{}\n", saved.error());
}

// Carries on after a failure so that as much as possible is removed, and returns only the first
// error. A new Result means success, so keep_first stores an error only while none has been
// stored.
Result AppPrefsStore::wipe() {
    Result first;
    auto keep_first = [&first](std::string error) {
        if (first) first = std::unexpected(std::move(error));
    };
    if (auto enabled = login_items_->is_enabled(); enabled && *enabled) {
        if (auto switched = login_items_->set_enabled(false); !switched) {
            keep_first(fmt::format("Could not turn off open at login: {}", switched.error()));
        }
    }
    // The temporary file and the two backups can also hold old preferences. Files that do not
    // exist are not errors here.
    for (const auto& file :
         {path_, files::temporary_path(path_), vlmx::backup_path(path_, 0), vlmx::backup_path(path_, 1)}) {
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error) keep_first(fmt::format("Could not delete {}: {}", file.string(), error.message()));
    }
    {
        std::lock_guard lock(record_lock_);
        record_ = AppPrefs{};
        // Keeps apply_login_default from turning the login item on again in this run. The new
        // record is not saved, since that would bring back the file just deleted.
        record_.login_initialised = true;
    }
    return first;
}

}  // namespace prefs
