// Settings changes from the page, presets and master mute. A change is
// checked, normalised, applied live to a running engine where it can be, and
// handed to the saver; what needs a restart waits for the next start.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "controller/core/controller.hpp"
#include "controller/status/texts.hpp"
#include "session/plan.hpp"
#include "session/settings_json.hpp"

namespace controller {

using session::room_settings::RoomRoleSetting;
using session::settings::Settings;

namespace {

// A left-out layer that a change replaced or removed has no warning left.
void forget_changed_left_out(std::vector<session::build::LeftOutLayer>& left_out, const Settings& before,
                             const Settings& after) {
    std::erase_if(left_out, [&](const session::build::LeftOutLayer& layer) {
        return layer.index >= before.layers.size() || layer.index >= after.layers.size() ||
               before.layers[layer.index].source != after.layers[layer.index].source;
    });
}

}  // namespace

std::expected<Settings, std::string> Controller::parse_settings(const nlohmann::json& value) {
    auto parsed = session::settings::settings_from_value(value);
    if (!parsed) return std::unexpected(fmt::format("Invalid settings: {}", parsed.error().text()));
    return std::move(*parsed);
}

std::expected<api::AppState, std::string> Controller::update_settings(Settings settings) {
    if (data_deleted()) return std::unexpected(std::string(kDataDeleted));
    if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());
    settings.version = session::settings::kSettingsVersion;
    settings.clamp();
    settings.model = session::settings::Model::Standard;
    if (!config_.echo_cancellation) settings.echo_cancellation.enabled = false;
    if (!config_.rooms) settings.room.role = RoomRoleSetting::None;

    // Clips are loaded before the lifecycle lock is taken, so that a long or
    // hostile file never holds up a stop, a later change or quitting. Under
    // the lock the plan is made again; should the engine have moved on
    // meanwhile, the layers are loaded again outside it. A round repeats
    // only after another change or start got in between, so the loop ends
    // once nothing else moves the layers while this one loads.
    std::unique_lock life(lifecycle_mutex_, std::defer_lock);
    std::shared_ptr<EngineHandle> engine;
    std::optional<Settings> pending;
    session::plan::BuiltLayers built;
    for (;;) {
        if (const auto base = live_settings()) {
            auto loaded = session::plan::build_layers(session::plan::plan_changes(*base, settings), settings);
            if (!loaded) return std::unexpected(session_error_text(loaded.error()));
            built = std::move(*loaded);
        }
        life.lock();
        {
            std::lock_guard lock(state_mutex_);
            settings.room.role = state_.settings.room.role;
            engine.reset();
            pending.reset();
            if (state_.state == api::EngineState::Running && state_.session && state_.pending) {
                engine = state_.session->engine;
                pending = state_.pending;
            }
        }
        if (!engine ||
            session::plan::covers(session::plan::plan_changes(*pending, settings), settings, built))
            break;
        life.unlock();
    }
    if (engine) {
        const auto plan = session::plan::plan_changes(*pending, settings);
        if (!plan.empty()) {
            if (auto applied = engine->apply_live(plan, settings, std::move(built)); !applied) {
                const auto* engine_error = applied.error().get<session::error::SessionError::Engine>();
                const bool stopped =
                    engine_error && engine_error->error.is<audio_engine::error::EngineError::NotRunning>();
                // An engine that has just stopped is ended by the status monitor;
                // the change is kept for the next start.
                if (!stopped) return std::unexpected(session_error_text(applied.error()));
            }
        }
    }
    bool output_changed = false;
    {
        std::lock_guard lock(state_mutex_);
        output_changed = state_.settings.output_device != settings.output_device ||
                         state_.settings.keep_output != settings.keep_output;
        state_.settings = settings;
        if (engine && state_.state == api::EngineState::Running) {
            state_.pending = settings;
            if (state_.session) forget_changed_left_out(state_.session->left_out, *pending, settings);
        }
    }
    saver_->mark(settings);
    if (output_changed) recheck_output_issue();
    return app_state();
}

std::optional<Settings> Controller::live_settings() {
    std::lock_guard lock(state_mutex_);
    if (state_.state != api::EngineState::Running || !state_.session || !state_.pending) return std::nullopt;
    return state_.pending;
}

std::expected<api::AppState, std::string> Controller::load_preset(std::string_view name) {
    if (data_deleted()) return std::unexpected(std::string(kDataDeleted));
    auto preset = presets_.load(name);
    if (!preset) return std::unexpected(session_error_text(preset.error()));
    {
        std::lock_guard lock(state_mutex_);
        preset->room = state_.settings.room;
    }
    return update_settings(std::move(*preset));
}

std::expected<api::AppState, std::string> Controller::save_preset(std::string_view name) {
    if (data_deleted()) return std::unexpected(std::string(kDataDeleted));
    Settings copy;
    {
        std::lock_guard lock(state_mutex_);
        copy = state_.settings;
    }
    copy.room = session::room_settings::RoomSettings{};
    if (auto saved = presets_.save(name, copy); !saved)
        return std::unexpected(session_error_text(saved.error()));
    if (permissions_) permissions_->restrict_tree(config_.presets_dir);
    refresh_presets();
    refresh_tray();
    return app_state();
}

std::expected<api::AppState, std::string> Controller::delete_preset(std::string_view name) {
    if (data_deleted()) return std::unexpected(std::string(kDataDeleted));
    if (auto removed = presets_.remove(name); !removed) {
        return std::unexpected(session_error_text(removed.error()));
    }
    refresh_presets();
    refresh_tray();
    return app_state();
}

std::vector<std::string> Controller::refresh_presets() {
    std::vector<std::string> names;
    if (auto listed = presets_.list()) names = std::move(*listed);
    std::lock_guard lock(state_mutex_);
    state_.presets = names;
    return names;
}

api::AppState Controller::set_master_muted(bool muted) {
    api::AppState answer;
    {
        std::lock_guard lock(state_mutex_);
        state_.master_muted = muted;
        if (state_.session && state_.state == api::EngineState::Running) {
            (void)state_.session->engine->send(audio_core::pipeline::SetMasterMuted{muted});
        }
        answer = snapshot(state_);
    }
    sink_->status(status_event());
    refresh_tray();
    return answer;
}

}  // namespace controller
