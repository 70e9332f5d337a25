/*
 * Works out what differs between two settings records and carries it to a running engine.
 * plan_changes turns the difference into commands, layer operations and a restart flag;
 * build_layers can prepare new layers ahead, covers tells whether such a set is enough, and
 * apply_live uses it or builds what is lacking. The later calls need the same new settings the
 * plan was made from, because an operation that needs a built layer holds only its index. Each
 * entry point clamps its settings itself, so all work from the same values.
 */
#include "session/plan.hpp"

#include <algorithm>
#include <map>

#include "session/build.hpp"
#include "session/engine_glue.hpp"

namespace session::plan {
namespace {

using namespace audio_core::pipeline;
using settings::Settings;

// Comparing clamped copies hides differences that clamping removes: attenuation 120 against 100
// gives no change, since both become 100. It also replaces NaN by a default, which matters because
// NaN is unequal to itself and would show up as a change in each plan.
Settings clamped(const Settings& settings) {
    Settings copy = settings;
    copy.clamp();
    return copy;
}

bool restart_required_clamped(const Settings& a, const Settings& b) {
    return a.input_device != b.input_device || a.output_device != b.output_device || a.model != b.model ||
           a.buffer_frames != b.buffer_frames || a.allow_feedback != b.allow_feedback ||
           a.room.role != b.room.role || a.room.display_name != b.room.display_name ||
           a.room.speaker_device != b.room.speaker_device || a.room.sample_rate_hz != b.room.sample_rate_hz;
}

void plan_pipeline(const Settings& old_s, const Settings& new_s, std::vector<PipelineChange>& changes) {
    const PipelineMode new_mode = build::pipeline_mode(new_s);
    // SetMode has to precede the mute, which it would otherwise undo. The old mute is compared
    // only while the mode stays the same, since a switch leaves nothing of it to compare with.
    if (build::pipeline_mode(old_s) != new_mode) {
        changes.push_back(SetMode{new_mode});
        // A mode change unmutes a mode with background; a wanted mute follows.
        if (build::has_background(new_s) && new_s.background_muted)
            changes.push_back(SetBackgroundMuted{true});
    } else if (build::effective_background_mute(old_s) != build::effective_background_mute(new_s)) {
        changes.push_back(SetBackgroundMuted{build::effective_background_mute(new_s)});
    }
    if (old_s.attenuation_db != new_s.attenuation_db) changes.push_back(SetAttenuation{new_s.attenuation_db});
    if (old_s.ducking != new_s.ducking) changes.push_back(SetDucking{build::ducking_params(new_s.ducking)});
    if (old_s.voice != new_s.voice) changes.push_back(SetVoiceSettings{build::voice_settings(new_s.voice)});
    const auto& old_echo = old_s.echo_cancellation;
    const auto& new_echo = new_s.echo_cancellation;
    if (old_echo.enabled != new_echo.enabled) changes.push_back(SetEchoCancellation{new_echo.enabled});
    if (old_echo.strength != new_echo.strength) changes.push_back(SetEchoStrength{new_echo.strength});
    if (old_s.auto_mic_level != new_s.auto_mic_level)
        changes.push_back(SetAutoMicLevel{new_s.auto_mic_level});
}

// Layers are matched by position, not by identity. Going from sources A, B, C to B, C gives
// Replace 0, Replace 1 and Remove 2, not a single removal.
void plan_layers(const Settings& old_s, const Settings& new_s, std::vector<LayerOp>& ops) {
    const auto& old_layers = old_s.layers;
    const auto& new_layers = new_s.layers;
    const std::size_t common = std::min(old_layers.size(), new_layers.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto& was = old_layers[i];
        const auto& now = new_layers[i];
        if (was.source != now.source) {
            // The replacement is built from the whole new layer settings, so volume and mute get
            // no commands of their own.
            ops.push_back(Replace{i});
            continue;
        }
        if (was.volume_db != now.volume_db) ops.push_back(SetVolume{now.volume_db, i});
        if (was.muted != now.muted) ops.push_back(SetMuted{now.muted, i});
    }
    for (std::size_t i = common; i < new_layers.size(); ++i) ops.push_back(Add{i});
    // From the last down, so that the engine's lowest-free-slot rule later
    // puts every added layer at its own index.
    for (std::size_t i = old_layers.size(); i > common; --i) ops.push_back(Remove{i - 1});
}

// Texts are joined by hand: GCC 12 misreads fmt's integer formatting here
// (a false stringop-overflow warning).
SessionError mismatch(std::string text) { return SessionError::LayerMismatch{std::move(text)}; }

// Only Add and Replace need a built layer; for the other operations the empty result tells callers
// to skip them.
std::optional<std::uint64_t> built_index(const LayerOp& op) {
    if (const auto* add = std::get_if<Add>(&op)) return add->index;
    if (const auto* replace = std::get_if<Replace>(&op)) return replace->index;
    return std::nullopt;
}

}  // namespace

bool restart_required(const Settings& old_settings, const Settings& new_settings) {
    return restart_required_clamped(clamped(old_settings), clamped(new_settings));
}

ChangePlan plan_changes(const Settings& old_settings, const Settings& new_settings) {
    const Settings old_s = clamped(old_settings);
    const Settings new_s = clamped(new_settings);
    ChangePlan plan;
    plan_pipeline(old_s, new_s, plan.changes);
    plan_layers(old_s, new_s, plan.layer_ops);
    plan.old_layer_count = old_s.layers.size();
    plan.restart_required = restart_required_clamped(old_s, new_s);
    if (old_s.room.mode != new_s.room.mode) plan.room_mode = new_s.room.mode;
    return plan;
}

std::expected<BuiltLayers, SessionError> build_layers(const ChangePlan& plan, const Settings& new_settings) {
    const Settings new_s = clamped(new_settings);
    BuiltLayers built;
    for (const LayerOp& op : plan.layer_ops) {
        const auto index = built_index(op);
        if (!index) continue;
        if (*index >= new_s.layers.size())
            return std::unexpected(mismatch("settings have no layer " + std::to_string(*index)));
        auto spec = build::layer_parts(*index, new_s.layers[*index]);
        if (!spec) return std::unexpected(std::move(spec.error()));
        built.push_back({*index, new_s.layers[*index], std::move(*spec)});
    }
    return built;
}

namespace {

// The whole layer is compared as well as the index, so a part prepared for other settings at the
// same position is passed over.
template <typename Built>
auto find_built(Built& built, std::uint64_t index, const settings::LayerSettings& layer) {
    return std::find_if(built.begin(), built.end(),
                        [&](const BuiltLayer& b) { return b.index == index && b.layer == layer; });
}

}  // namespace

// True as well for a plan without Add or Replace. An index beyond the new layers gives false here,
// whereas build_layers and apply_live report it as an error.
bool covers(const ChangePlan& plan, const Settings& new_settings, const BuiltLayers& built) {
    const Settings new_s = clamped(new_settings);
    return std::all_of(plan.layer_ops.begin(), plan.layer_ops.end(), [&](const LayerOp& op) {
        const auto index = built_index(op);
        return !index || (*index < new_s.layers.size() &&
                          find_built(built, *index, new_s.layers[*index]) != built.end());
    });
}

// The order is: build, check slots, send commands, switch the room mode, change layers. An error
// in the first two steps leaves the engine as it was; a later one returns at once, and what was
// already applied stays. restart_required is not looked at here.
std::expected<void, SessionError> apply_live(audio_engine::engine::Engine& engine, const ChangePlan& plan,
                                             const Settings& new_settings, BuiltLayers built) {
    const Settings new_s = clamped(new_settings);

    // Every new layer is built (clips loaded) before the engine is touched.
    std::map<std::size_t, build::LayerSpec> specs;  // by position in layer_ops
    for (std::size_t k = 0; k < plan.layer_ops.size(); ++k) {
        const auto index = built_index(plan.layer_ops[k]);
        if (!index) continue;
        if (*index >= new_s.layers.size())
            return std::unexpected(mismatch("settings have no layer " + std::to_string(*index)));
        if (const auto ready = find_built(built, *index, new_s.layers[*index]); ready != built.end()) {
            specs.emplace(k, std::move(ready->spec));
            // Its spec has been moved out, so the entry must not be found again.
            built.erase(ready);
            continue;
        }
        auto spec = build::layer_parts(*index, new_s.layers[*index]);
        if (!spec) return std::unexpected(std::move(spec.error()));
        specs.emplace(k, std::move(*spec));
    }

    if (!plan.layer_ops.empty()) {
        std::vector<std::uint64_t> slots;
        for (const auto& view : engine.layers()) slots.push_back(view.slot);
        // Slots have to be exactly 0, 1, 2 and so on, in order, because the plan uses layer
        // indexes as slot numbers. With an old count of 3, slots [0, 2, 3] pass the size test but
        // fail at i = 1. The upper bound in the message is exclusive: 0..3 means 0, 1 and 2.
        bool matches = slots.size() == plan.old_layer_count;
        for (std::size_t i = 0; matches && i < slots.size(); ++i) matches = slots[i] == i;
        if (!matches) {
            std::string list;
            for (const auto slot : slots) list += (list.empty() ? "" : ", ") + std::to_string(slot);
            return std::unexpected(mismatch("expected slots 0.." + std::to_string(plan.old_layer_count) +
                                            ", engine has [" + list + "]"));
        }
    }

    for (const auto& change : plan.changes) {
        if (auto sent = engine.send(change); !sent)
            return std::unexpected(SessionError::engine(sent.error()));
    }

    if (plan.room_mode) {
        if (auto switched = engine_glue::apply_room_mode(engine, *plan.room_mode); !switched) {
            return std::unexpected(std::move(switched.error()));
        }
    }

    for (std::size_t k = 0; k < plan.layer_ops.size(); ++k) {
        // Starts out as success; the Add branch returns its own errors and leaves it that way.
        std::expected<void, audio_engine::error::EngineError> done;
        const LayerOp& op = plan.layer_ops[k];
        if (const auto* remove = std::get_if<Remove>(&op)) {
            done = engine.remove_layer(remove->index);
        } else if (const auto* volume = std::get_if<SetVolume>(&op)) {
            done = engine.send(
                SetLayerGain{volume->index, audio_engine::layers::gain_of_volume(volume->volume_db)});
        } else if (const auto* muted = std::get_if<SetMuted>(&op)) {
            done = engine.send(SetLayerMuted{muted->index, muted->muted});
        } else if (const auto* replace = std::get_if<Replace>(&op)) {
            done = engine.replace_layer(replace->index, std::move(specs.at(k)));
        } else {
            const auto index = std::get<Add>(op).index;
            auto slot = engine.add_layer(std::move(specs.at(k)));
            if (!slot) return std::unexpected(SessionError::engine(slot.error()));
            // The engine picks the slot itself. Another slot than the index would break the match
            // that the slot check above demands of the next plan, so it is an error, although the
            // layer is already added by then.
            if (*slot != index) {
                return std::unexpected(mismatch("layer " + std::to_string(index) + " was placed in slot " +
                                                std::to_string(*slot)));
            }
        }
        if (!done) return std::unexpected(SessionError::engine(done.error()));
    }
    return {};
}

}  // namespace session::plan
