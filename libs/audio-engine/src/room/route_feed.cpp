/*
 * Moves ownership of a box of route converters between the DSP and playback threads without locks.
 * One ring brings the box in and another takes it back, while atomic flags in RouteCtl tell the
 * other side who holds it. RouteFeed::maintain() must run before the pull and push of a hop, since
 * it alone changes the held box.
 */
#include <algorithm>

#include "audio_engine/room/route.hpp"

namespace audio_engine::room::route {

ConvertersRing::~ConvertersRing() {
    while (pop()) {
    }
}

// Returns null once the ring owns the box, or the box itself when the ring is full, so the caller
// never loses it. Ownership is released only after the ring has accepted the pointer.
std::unique_ptr<RouteConverters> ConvertersRing::push(std::unique_ptr<RouteConverters> box) noexcept {
    RouteConverters* raw = box.get();
    if (!ring_.push_one(raw)) return box;
    (void)box.release();
    return nullptr;
}

std::unique_ptr<RouteConverters> ConvertersRing::pop() noexcept {
    RouteConverters* raw = nullptr;
    if (!ring_.pop_one(raw)) return nullptr;
    return std::unique_ptr<RouteConverters>(raw);
}

RouteRings make_route_rings() {
    return {std::make_shared<ConvertersRing>(2), std::make_shared<ConvertersRing>(2)};
}

// Returns a copy made under the lock, so callers can read it while set_info() replaces the
// original.
RouteInfo RouteCtl::info() const {
    std::lock_guard lock(info_mutex_);
    return info_;
}

void RouteCtl::set_info(RouteInfo info) {
    std::lock_guard lock(info_mutex_);
    info_ = std::move(info);
}

RouteFeed::RouteFeed(std::shared_ptr<ConvertersRing> from_route, std::shared_ptr<ConvertersRing> back,
                     std::shared_ptr<RouteCtl> ctl)
    : from_route_(std::move(from_route)), back_(std::move(back)), ctl_(std::move(ctl)) {}

void RouteFeed::maintain() noexcept {
    if (!held_ && from_route_->available() > 0) {
        // Claimed before the box leaves the ring: the playback thread, seeing
        // the ring empty, then also sees that this thread holds it. A box
        // taken while a give-back is pending goes straight back below.
        ctl_->in_dsp.store(true, std::memory_order_release);
        held_ = from_route_->pop();
        // A new box has had no speaker audio yet, so the next push_speaker() raises speaker_fed
        // again.
        fed_ = false;
        if (!held_) ctl_->in_dsp.store(false, std::memory_order_release);
    }
    if (held_ && ctl_->give_back.load(std::memory_order_acquire)) {
        // Both flags drop before the push, because the other thread may take the box as soon as it
        // is in the ring.
        ctl_->in_dsp.store(false, std::memory_order_release);
        ctl_->speaker_fed.store(false, std::memory_order_release);
        held_ = back_->push(std::move(held_));
        if (held_) ctl_->in_dsp.store(true, std::memory_order_release);  // full: again next hop
    }
}

bool RouteFeed::pull_playback(std::span<float> out) noexcept {
    if (!held_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return false;
    }
    return held_->spk_in.pull(out);
}

bool RouteFeed::push_speaker(std::span<const float> hop) noexcept {
    if (!held_) return false;
    held_->speaker.push_frame(hop);
    // Signals once per box, and only after the first frame is in, so whoever sees the flag can
    // count on audio being there.
    if (!fed_) {
        fed_ = true;
        ctl_->speaker_fed.store(true, std::memory_order_release);
    }
    return true;
}

}  // namespace audio_engine::room::route
