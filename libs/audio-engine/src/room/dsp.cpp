/*
 * Runs a room's audio one hop at a time, either as host or as member. RoomDsp::process_hop picks
 * the side, whose hop() first obtains playback, then runs the microphone pipeline with that
 * playback as echo reference, and last feeds raw and processed microphone audio to the room core.
 * The pipeline and the room core may run at different rates, so each stream between them has its
 * own converter. DspShared carries the wanted mode and the canceller exchange between threads, and
 * every tenth hop a telemetry record is pushed to a ring.
 */
#include "audio_engine/room/dsp.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>
#include <cmath>

namespace audio_engine::room::dsp {

namespace {

using ::room::host::kSingleAudio;
using ::room::host::kSpeakerTiles;

std::expected<resample::FrameConv, std::string> conv(std::uint32_t from, std::uint32_t to,
                                                     std::size_t frame) {
    return resample::FrameConv::create(from, to, frame);
}

// Builds every converter of a list, stopping at the first failure.
template <typename... Slots>
std::optional<std::string> build_converters(Slots&&... slots) {
    // The fold below still calls the lambda for every slot, but after a failure the remaining
    // calls return at once, so the first error is the one reported.
    std::optional<std::string> failure;
    const auto one = [&](auto& slot) {
        if (failure) return;
        auto& [target, from, to, frame] = slot;
        auto made = conv(from, to, frame);
        if (made) {
            target.emplace(std::move(*made));
        } else {
            failure = std::move(made.error());
        }
    };
    (one(slots), ...);
    return failure;
}

// Names one converter to build: the member it goes into, both rates, and the input frame length
// counted in samples at the `from` rate. It holds a reference, so the DSP object must outlive the
// slot.
struct ConvSlot {
    std::optional<resample::FrameConv>& target;
    std::uint32_t from, to;
    std::size_t frame;
};

}  // namespace

// Deletes the cancellers left in either ring and the parked one. It pops from both rings, so no
// other thread may still be using the exchange.
CancellerExchange::~CancellerExchange() {
    free_returned();
    Canceller* left = nullptr;
    while (fresh_.pop_one(left)) delete left;
    delete unreturned_;
}

// Deletes the cancellers that came back through the spent ring. Only offer() and the destructor
// call it, which keeps this work out of take() and give_back().
void CancellerExchange::free_returned() {
    Canceller* spent = nullptr;
    while (spent_.pop_one(spent)) delete spent;
}

// Builds a canceller ahead of a mode switch, so the hop only has to exchange pointers. The frame
// is 10 ms long, for example 480 samples at 48000 Hz. Returned cancellers are freed first, which
// also makes room in the spent ring.
void CancellerExchange::offer(std::uint32_t sample_rate) {
    free_returned();
    auto built = Canceller::create(sample_rate, sample_rate / 100);
    if (!built) return;  // the switch then keeps the canceller it has
    auto* fresh = new Canceller(std::move(*built));
    if (!fresh_.push_one(fresh)) delete fresh;  // enough are waiting
}

// Hands out a waiting canceller, or null if there is none. It first tries again to return a
// canceller that give_back() had to park because the spent ring was full.
CancellerExchange::Canceller* CancellerExchange::take() noexcept {
    if (unreturned_ && spent_.push_one(unreturned_)) unreturned_ = nullptr;
    Canceller* fresh = nullptr;
    return fresh_.pop_one(fresh) ? fresh : nullptr;
}

// Sends a canceller back to be deleted by the offering side. Null is ignored, so follow_mode()
// needs no check of its own. When the ring is full the pointer is parked in unreturned_, not
// deleted here.
void CancellerExchange::give_back(Canceller* spent) noexcept {
    if (!spent) return;
    if (spent_.push_one(spent)) return;
    if (unreturned_) {
        // Both would be lost otherwise; the ring keeps one of them later.
        (void)spent_.push_one(unreturned_);
    }
    unreturned_ = spent;
}

// Relaxed order is enough for the store because no other thread can see the new object yet.
// raw_mic_busy may be null, which process_hop() reads as not busy.
std::shared_ptr<DspShared> DspShared::create(std::uint8_t wire_mode,
                                             std::shared_ptr<std::atomic<bool>> raw_mic_busy) {
    auto shared = std::make_shared<DspShared>();
    shared->raw_mic_busy = std::move(raw_mic_busy);
    shared->mode.store(wire_mode, std::memory_order_relaxed);
    return shared;
}

// Gives default statistics both when the echo stage is not running and when it has none to report,
// so telemetry records need no special case.
echo_cancellation::canceller::EchoStats running_echo_stats(const Pipeline& pipeline) {
    if (!pipeline.echo_running()) return {};
    return pipeline.echo_stats().value_or(echo_cancellation::canceller::EchoStats{});
}

// ---- host ----

std::expected<std::unique_ptr<HostDsp>, std::string> HostDsp::create(::room::host::HostCore core,
                                                                     ::room::runtime::HostAudioPort port,
                                                                     std::uint32_t rate, float lead_ms,
                                                                     std::unique_ptr<RouteFeedPort> feed) {
    std::unique_ptr<HostDsp> dsp(new HostDsp(std::move(core), std::move(port), lead_ms, std::move(feed)));
    // A 10 ms frame at the room rate, for example 480 samples at 48000 Hz. Buffers whose names end
    // in _r_ have this length, while the others hold kEngineHop samples at the pipeline rate.
    const std::size_t f = rate / 100;
    // Every stream needs a converter of its own, because a FrameConv keeps filter history and
    // phase between frames. On failure the half-built object is freed by its unique_ptr.
    auto failed = build_converters(
        ConvSlot{dsp->to_room_playback_, audio_core::pipeline::kSampleRate, rate, kEngineHop},
        ConvSlot{dsp->to_room_raw_, audio_core::pipeline::kSampleRate, rate, kEngineHop},
        ConvSlot{dsp->to_room_processed_, audio_core::pipeline::kSampleRate, rate, kEngineHop},
        ConvSlot{dsp->from_room_playback_, rate, audio_core::pipeline::kSampleRate, f},
        ConvSlot{dsp->from_room_output_, rate, audio_core::pipeline::kSampleRate, f});
    if (failed) return std::unexpected(std::move(*failed));
    dsp->rate_ = rate;
    // hop() relies on these sizes and does not resize the buffers. silent_ is never written by the
    // hop and serves as the echo reference when there is no other.
    for (auto* b : {&dsp->playback_, &dsp->playback_out_, &dsp->silent_}) b->assign(kEngineHop, 0.0f);
    for (auto* b :
         {&dsp->playback_r_, &dsp->playback_out_r_, &dsp->raw_r_, &dsp->processed_r_, &dsp->output_r_}) {
        b->assign(f, 0.0f);
    }
    return dsp;
}

// Brings the core to the mode asked for in the shared state. Any value other than kSpeakerTiles
// counts as kSingleAudio, and nothing happens while the mode is unchanged.
void HostDsp::follow_mode(DspShared& shared) {
    const std::uint8_t wanted = shared.mode.load(std::memory_order_acquire);
    const std::uint8_t mode = wanted == kSpeakerTiles ? kSpeakerTiles : kSingleAudio;
    if (mode == core_.mode()) return;
    // Taken only once a change is certain, so a waiting canceller is not used up by ordinary hops.
    // It can be null if none was offered in time.
    auto* fresh = shared.cancellers.take();
    core_.set_mode(mode, fresh);
    shared.cancellers.give_back(fresh);
    // Only speaker tiles delay the playback. A lead of 20 ms at 48000 Hz gives 960 samples, a lead
    // of 700 ms is cut to 500 ms, and the result is limited further to what the distributor can
    // hold. Single audio gives 0.
    const double lead = std::clamp(mode == kSpeakerTiles ? static_cast<double>(lead_ms_) : 0.0, 0.0, 500.0);
    auto& distributor = core_.distributor();
    const auto delay =
        std::min(static_cast<std::size_t>(std::round(static_cast<double>(rate_) * lead / 1000.0)),
                 distributor.capacity());
    if (delay != distributor.delay()) distributor.set_delay(delay);
}

// Handles one host hop. The mode is settled first, then the route box and incoming messages, so
// playback, echo reference and output below all follow one value of `tiles`.
HopReport HostDsp::hop(Pipeline& pipeline, std::optional<std::span<const float>> reference,
                       std::span<const float> input, std::span<float> processed, std::span<float> output,
                       std::uint64_t now_us, bool raw_mic_busy, DspShared& shared) {
    raw_mic_busy_ = raw_mic_busy;
    follow_mode(shared);
    if (feed_) feed_->maintain();
    port_.drain(core_, now_us);
    const bool tiles = core_.mode() == kSpeakerTiles;

    if (tiles) {
        // With speaker tiles the playback comes from the route, and silence replaces it when there
        // is no feed or the pull fails.
        if (!feed_ || !feed_->pull_playback(playback_)) std::fill(playback_.begin(), playback_.end(), 0.0f);
    } else if (reference && reference->size() == kEngineHop) {
        std::copy(reference->begin(), reference->end(), playback_.begin());
    } else {
        std::fill(playback_.begin(), playback_.end(), 0.0f);
    }

    // Both process_playback() and output_stage() send through this callback, and each message
    // overwrites outgoing_.
    auto send = [this](const ::room::host::Target& target, const ::room::wire::Message& message) {
        outgoing_.message = message;
        outgoing_.broadcast = target.all_members;
        outgoing_.node = target.node;
        port_.send(outgoing_);
    };
    // Playback goes to the room rate, through the core and back. playback_out_ is therefore what
    // the core made of it, not the samples that came in.
    to_room_playback_->process(playback_, playback_r_);
    core_.process_playback(now_us, playback_r_, playback_out_r_, send);
    from_room_playback_->process(playback_out_r_, playback_out_);

    // The canceller needs the sound that is really played. With tiles that is playback_out_, the
    // same samples pushed to the speaker just below, otherwise the system reference, or silence if
    // there is none.
    std::span<const float> echo_reference = silent_;
    if (tiles) {
        echo_reference = playback_out_;
        if (feed_ && feed_->holds_speaker()) feed_->push_speaker(playback_out_);
    } else if (reference) {
        echo_reference = *reference;
    }
    // Must follow the playback steps, which fill the tiles reference, and precede the conversions
    // below, which read `processed`.
    const HopReport report = pipeline.process_with_reference(input, echo_reference, processed);

    to_room_raw_->process(input, raw_r_);
    to_room_processed_->process(processed, processed_r_);
    auto& chain = core_.mic_chain();
    auto features = chain.extractor().process(processed_r_);
    // Sits between extraction and set_own_features(), so the core receives the features as this
    // call leaves them. The raw microphone is used here, since the processed signal has already
    // been through the pipeline.
    chain.mark_echo(raw_r_, core_.playback(), features);
    core_.set_own_features(features);
    auto own = core_.own_microphone();
    // Copies only as much as the shorter of the two holds, and does so before output_stage() runs.
    std::copy_n(processed_r_.begin(), std::min(own.size(), processed_r_.size()), own.begin());
    core_.output_stage(output_r_, send);
    from_room_output_->process(output_r_, output);
    return report;
}

HostTelemetryRecord HostDsp::telemetry(const Pipeline& pipeline) const {
    HostTelemetryRecord record;
    record.core = core_.telemetry();
    record.echo = running_echo_stats(pipeline);
    // True only while a route box is held. raw_mic_busy_ below is the value given to the latest
    // hop.
    record.route_active = feed_ && feed_->holds_speaker();
    record.raw_mic_busy = raw_mic_busy_;
    return record;
}

// ---- member ----

std::expected<std::unique_ptr<MemberDsp>, std::string> MemberDsp::create(
    ::room::member::MemberCore core, ::room::runtime::MemberAudioPort port, std::uint32_t rate,
    std::uint8_t mode, float echo_delay_ms) {
    std::unique_ptr<MemberDsp> dsp(new MemberDsp(std::move(core), std::move(port)));
    const std::size_t f = rate / 100;
    // There is no converter for playback towards the room, because a member pulls its playback
    // from the core already at the room rate.
    auto failed = build_converters(
        ConvSlot{dsp->to_room_raw_, audio_core::pipeline::kSampleRate, rate, kEngineHop},
        ConvSlot{dsp->to_room_processed_, audio_core::pipeline::kSampleRate, rate, kEngineHop},
        ConvSlot{dsp->from_room_playback_, rate, audio_core::pipeline::kSampleRate, f},
        ConvSlot{dsp->from_room_output_, rate, audio_core::pipeline::kSampleRate, f});
    if (failed) return std::unexpected(std::move(*failed));
    for (auto* b : {&dsp->playback_r_, &dsp->raw_r_, &dsp->processed_r_, &dsp->output_r_}) b->assign(f, 0.0f);
    dsp->reference_.assign(kEngineHop, 0.0f);
    // A delay that is not finite becomes 0 and others are held within 0 to 80 ms, so 120 ms counts
    // as 80. The next step turns it into samples at the pipeline rate, the unit the echo stage is
    // given.
    const float ms = std::isfinite(echo_delay_ms) ? std::clamp(echo_delay_ms, 0.0f, 80.0f) : 0.0f;
    dsp->echo_delay_ = static_cast<std::uint64_t>(std::round(
        static_cast<double>(ms) * static_cast<double>(audio_core::pipeline::kSampleRate) / 1000.0));
    dsp->mode_ = mode;
    return dsp;
}

// Handles one member hop: take in messages, pull playback, clean the microphone against it, then
// let the core emit. Unlike the host, the member takes its mode from the core and not from
// DspShared.
HopReport MemberDsp::hop(Pipeline& pipeline, std::span<const float> input, std::span<float> processed,
                         std::span<float> output, std::uint64_t now_us, bool raw_mic_busy) {
    // The core is told only when the state changes, not on each hop.
    if (raw_mic_busy != raw_mic_busy_) {
        raw_mic_busy_ = raw_mic_busy;
        core_.set_builtin_mic_busy(raw_mic_busy);
    }
    port_.drain_inner(core_);
    // Read after the drain, so a mode change made there already applies to this hop.
    mode_ = core_.mode();

    // The configured echo delay counts only in single audio, while extra_delay_ counts in both
    // modes. With 960 and 100 samples the total is 1060 in single audio and 100 with tiles.
    const std::uint64_t delay = (mode_ == kSingleAudio ? echo_delay_ : 0) + extra_delay_;
    if (!delay_applied_ || *delay_applied_ != delay) {
        delay_applied_ = delay;
        if (pipeline.has_echo_stage()) pipeline.set_echo_extra_delay_samples(delay);
    }

    // A pull of zero samples would leave the previous hop in the buffer, and that old audio would
    // then be used as the echo reference.
    if (core_.playback_buffer().pull(playback_r_) == 0)
        std::fill(playback_r_.begin(), playback_r_.end(), 0.0f);
    from_room_playback_->process(playback_r_, reference_);
    const HopReport report = pipeline.process_with_reference(input, reference_, processed);
    if (pipeline.echo_running()) {
        if (const auto stats = pipeline.echo_stats()) core_.set_echo(*stats, true);
    }

    to_room_raw_->process(input, raw_r_);
    to_room_processed_->process(processed, processed_r_);
    auto& chain = core_.mic_chain();
    auto features = chain.extractor().process(processed_r_);
    chain.mark_echo(raw_r_, playback_r_, features);
    auto own = core_.own_microphone();
    std::copy_n(processed_r_.begin(), std::min(own.size(), processed_r_.size()), own.begin());

    auto send = [this](const ::room::wire::Message& message) { port_.send(message); };
    core_.emit(features, now_us, output_r_, send);
    // Members play room audio only with speaker tiles. In single audio the output is silent and
    // the converter is not run, so its history stays as the last tiles hop left it.
    if (mode_ == kSpeakerTiles) {
        from_room_output_->process(output_r_, output);
    } else {
        std::fill(output.begin(), output.end(), 0.0f);
    }
    return report;
}

MemberTelemetryRecord MemberDsp::telemetry(const Pipeline& pipeline) const {
    MemberTelemetryRecord record;
    record.stats = core_.stats();
    record.own = core_.own_features();
    record.echo = running_echo_stats(pipeline);
    record.node_mask = core_.node_mask();
    record.node_id = core_.node_id();
    record.gate_open = core_.gate_open();
    record.mode = core_.mode();
    record.raw_mic_busy = raw_mic_busy_;
    record.playing = core_.playback_buffer().playing();
    return record;
}

// ---- both ----

bool RoomDsp::wants_system_reference() const {
    // Only a host outside speaker tiles uses the system reference. This reads the wanted mode,
    // which can be ahead of the core until the next hop calls follow_mode().
    return std::holds_alternative<std::unique_ptr<HostDsp>>(side_) &&
           shared_->mode.load(std::memory_order_relaxed) != kSpeakerTiles;
}

// Runs the hop of whichever side this room has, with one clock value and one busy state for the
// whole hop. The telemetry is published afterwards, so it includes the hop just done.
HopReport RoomDsp::process_hop(Pipeline& pipeline, std::optional<std::span<const float>> reference,
                               std::span<const float> input, std::span<float> processed,
                               std::span<float> output) {
    const std::uint64_t now_us = ::room::runtime::micros_since(started_);
    const bool busy = shared_->raw_mic_busy && shared_->raw_mic_busy->load(std::memory_order_relaxed);
    HopReport report;
    if (auto* h = host()) {
        report = h->hop(pipeline, reference, input, processed, output, now_us, busy, *shared_);
    } else {
        report = member()->hop(pipeline, input, processed, output, now_us, busy);
    }
    publish(pipeline);
    return report;
}

// Pushes telemetry on every tenth call: the first nine raise hops_ to 9 and return, the tenth
// resets it. If the ring is full the record is dropped, and audio does not wait for a reader.
void RoomDsp::publish(const Pipeline& pipeline) {
    if (++hops_ <= 9) return;
    hops_ = 0;
    if (auto* h = host()) {
        record_ = h->telemetry(pipeline);
    } else {
        record_ = member()->telemetry(pipeline);
    }
    (void)telemetry_->push_one(record_);
}

}  // namespace audio_engine::room::dsp
