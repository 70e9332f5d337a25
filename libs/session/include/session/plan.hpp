// Following a settings change on a running engine: the plan of live changes
// and background-layer steps between the settings the engine runs and new
// ones, carrying the plan out, and whether anything left needs a restart.
// No state; runs on the caller's thread (the controller serialises calls).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/engine.hpp"
#include "session/build.hpp"
#include "session/error.hpp"
#include "session/settings.hpp"

namespace session::plan {

using audio_core::pipeline::PipelineChange;
using error::SessionError;

// One background-layer step; the variant index is its tag. Indices are
// positions in the settings' layer list (layer i sits in mixer slot i).
struct Add {
    std::uint64_t index;
    friend bool operator==(const Add&, const Add&) = default;
};
struct Replace {
    std::uint64_t index;
    friend bool operator==(const Replace&, const Replace&) = default;
};
struct Remove {
    std::uint64_t index;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct SetVolume {
    float volume_db;
    std::uint64_t index;
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
};
struct SetMuted {
    bool muted;
    std::uint64_t index;
    friend bool operator==(const SetMuted&, const SetMuted&) = default;
};
using LayerOp = std::variant<Add, Replace, Remove, SetVolume, SetMuted>;

struct ChangePlan {
    std::vector<PipelineChange> changes;  // for Engine::send, in order
    std::vector<LayerOp> layer_ops;       // in order
    std::uint64_t old_layer_count = 0;
    bool restart_required = false;
    std::optional<room_settings::RoomModeSetting> room_mode;  // the new room mode, when it changed

    bool empty() const { return changes.empty() && layer_ops.empty() && !room_mode; }
};

// Compares clamped copies of both records.
ChangePlan plan_changes(const settings::Settings& old_settings, const settings::Settings& new_settings);

// True when the two differ in something only a restart applies: the
// devices, the model, the buffer request, allowFeedback, or the room's
// role, display name, speaker device or sample rate.
bool restart_required(const settings::Settings& old_settings, const settings::Settings& new_settings);

// A layer built ahead of its plan (its clip loaded), with what it was built from.
struct BuiltLayer {
    std::uint64_t index = 0;
    settings::LayerSettings layer;
    build::LayerSpec spec;
};
using BuiltLayers = std::vector<BuiltLayer>;

// Builds every layer the plan adds or replaces. Loading a clip may take
// long: callers run this without holding their locks.
std::expected<BuiltLayers, SessionError> build_layers(const ChangePlan& plan,
                                                      const settings::Settings& new_settings);

// Whether `built` holds every layer the plan adds or replaces, as the new
// settings have it.
bool covers(const ChangePlan& plan, const settings::Settings& new_settings, const BuiltLayers& built);

// Carries the plan out: builds every new layer first (taking those in
// `built` as they are), checks the engine's slots, sends the changes,
// switches the room mode, then runs the layer steps. Stops at the first
// failure, leaving the earlier steps applied.
std::expected<void, SessionError> apply_live(audio_engine::engine::Engine& engine, const ChangePlan& plan,
                                             const settings::Settings& new_settings, BuiltLayers built = {});

}  // namespace session::plan
