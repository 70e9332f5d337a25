/*
 * Turns an engine error into an English sentence. The error holds one alternative of a variant,
 * and a visitor picks the text by that alternative's type, adding the slot, slot count or nested
 * message it carries.
 */
#include "audio_engine/error.hpp"

#include <vlmx/overload.hpp>

namespace audio_engine::error {
std::string EngineError::message() const {
    using E = EngineError;
    // There is no catch-all lambda, so a new alternative in the variant stops this from compiling
    // until it gets a text here.
    return std::visit(
        vlmx::Overload{
            [](const E::NotRunning&) { return std::string("the engine is not running"); },
            [](const E::QueueFull&) { return std::string("the control queue is full"); },
            [](const E::AlreadyRecording&) { return std::string("a recording is already in progress"); },
            [](const E::NotRecording&) { return std::string("no recording is in progress"); },
            [](const E::UnknownLayer& e) { return fmt::format("no such background layer: {}", e.slot); },
            [](const E::SlotOutOfRange& e) {
                // With slot 9 and 8 slots this gives "layer slot 9 is out of range (the mixer has
                // 8 slots)".
                return fmt::format("layer slot {} is out of range (the mixer has {} slots)", e.slot, e.slots);
            },
            [](const E::SlotEmpty& e) { return fmt::format("layer slot {} is empty", e.slot); },
            [](const E::SlotsFull& e) { return fmt::format("all {} layer slots are in use", e.slots); },
            [](const E::Startup& e) { return fmt::format("engine start-up failed: {}", e.text); },
            [](const E::Recorder& e) { return fmt::format("recorder: {}", e.error.message); },
            [](const E::NotInRoom&) { return std::string("this engine is not in a room"); },
            [](const E::NotRoomHost&) { return std::string("only the room host can do that"); },
        },
        kind_);
}

}  // namespace audio_engine::error
