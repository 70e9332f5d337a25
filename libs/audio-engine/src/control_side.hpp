// The control side's state behind an Engine handle, shared by the files
// that implement its operations.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include "audio_engine/room/control.hpp"

#include "audio_engine/engine.hpp"
#include "audio_engine/ref_helper.hpp"
#include "message.hpp"

namespace audio_engine::engine {

// The consumer end of the acknowledgement ring, and a returned tap waiting
// for stop_recording.
struct AckInbox {
    std::shared_ptr<message::AckRing> ring;
    std::optional<std::unique_ptr<recording::RecordTap>> returned;

    // Frees returned layers here, on the calling thread; keeps the latest tap.
    void collect() {
        while (auto ack = ring->pop()) {
            if (auto* tap = std::get_if<message::TapAck>(&ack->body)) returned = std::move(tap->tap);
        }
    }
};

// Lock order: recording_mutex, then tx_mutex, then controls_mutex; also
// recording_mutex, then acks_mutex. The other locks are taken alone. The
// processing thread takes none of them.
struct Engine::ControlSide {
    std::shared_ptr<shared::Shared> shared;
    std::shared_ptr<diagnostics::Metrics> metrics;
    std::mutex tx_mutex;
    std::shared_ptr<message::MessageRing> tx;
    mutable std::mutex acks_mutex;
    mutable AckInbox acks;
    std::mutex worker_mutex;
    std::optional<std::thread> worker;
    std::shared_ptr<audio_io::ThreadCell> thread;
    mutable std::mutex controls_mutex;
    status::ControlState controls;
    std::mutex recording_mutex;
    std::optional<audio_recorder::Recorder> recorder;  // under recording_mutex
    std::mutex usage_mutex;
    diagnostics::ProcessUsage usage;
    std::shared_ptr<const devices::Ready> ready;
    std::optional<std::string> model;
    std::mutex last_recording_mutex;
    std::optional<recording::RecordingSummary> last_recording;
    ReferenceWiring wiring;  // the echo reference's source and the default-output lookup
    std::shared_ptr<ref_helper::HelperFlags> ref_flags = std::make_shared<ref_helper::HelperFlags>();
    std::shared_ptr<ref_helper::ConverterRing> ref_to_worker = std::make_shared<ref_helper::ConverterRing>();
    std::shared_ptr<ref_helper::ConverterRing> ref_from_worker =
        std::make_shared<ref_helper::ConverterRing>();
    ref_converter::ConverterSettings ref_settings;
    std::optional<std::uint32_t> reference_buffer_frames;
    bool allow_permission_prompt = true;
    bool guard_default_output = true;
    std::mutex ref_mutex;
    std::unique_ptr<ref_helper::RefHelper> ref_helper;  // under ref_mutex
    std::uint64_t hop = 0;
    std::uint64_t slots = 0;
    bool simulated = false;
    bool has_echo = false;
    std::atomic<bool> recording_active{false};
    std::shared_ptr<std::atomic<bool>> panicked;
    std::shared_ptr<room::RoomHandle> room;  // the control side of a room, when one was built

    void wake() const {
        if (audio_io::ThreadHandle* h = thread->get()) h->unpark();
    }

    // Pushes under the tx lock the caller holds; the message stays with the
    // caller when the ring is full.
    std::expected<void, error::EngineError> push_locked(message::EngineMsg& msg) {
        if (!tx->push(msg)) return std::unexpected(error::EngineError(error::EngineError::QueueFull{}));
        return {};
    }

    // Queues a layer for `slot` and records it, under the tx and controls
    // locks the caller holds; on a full queue the layer is released here.
    std::expected<void, error::EngineError> put_layer_locked(std::uint64_t slot, layers::LayerSpec& layer) {
        const float gain = layers::gain_of_volume(layer.volume_db);
        std::string name_copy = layer.name;
        message::EngineMsg msg{
            message::PutLayer{std::move(layer.name), std::move(layer.source), gain, layer.muted, slot}};
        if (auto ok = push_locked(msg); !ok) return ok;
        controls.put_layer(
            status::LayerState{std::move(name_copy), std::move(layer.label), slot, gain, layer.muted});
        return {};
    }

    std::expected<void, error::EngineError> check_running() const {
        if (!shared->running()) return std::unexpected(error::EngineError(error::EngineError::NotRunning{}));
        return {};
    }

    // A running engine and a slot the mixer has.
    std::expected<void, error::EngineError> check_slot(std::uint64_t slot) const {
        if (auto ok = check_running(); !ok) return ok;
        if (slot >= slots)
            return std::unexpected(error::EngineError(error::EngineError::SlotOutOfRange{slot, slots}));
        return {};
    }

    // Under the controls lock the caller holds.
    bool has_layer_locked(std::uint64_t slot) const {
        return std::ranges::any_of(controls.layers, [&](const auto& l) { return l.slot == slot; });
    }

    // Runs `change` under the tx and controls locks on a slot that holds a
    // layer, then wakes the processing thread.
    template <typename Change>
    std::expected<void, error::EngineError> change_layer(std::uint64_t slot, Change&& change) {
        if (auto ok = check_slot(slot); !ok) return ok;
        {
            std::lock_guard tx(tx_mutex);
            std::lock_guard lock(controls_mutex);
            if (!has_layer_locked(slot)) {
                return std::unexpected(error::EngineError(error::EngineError::SlotEmpty{slot}));
            }
            if (auto ok = change(*this); !ok) return ok;
        }
        wake();
        return {};
    }
};

}  // namespace audio_engine::engine
