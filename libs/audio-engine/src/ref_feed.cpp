/*
 * Hands the caller one hop of reference audio at a time, using a converter borrowed through a pair
 * of rings. maintain() takes a converter in or gives it back, next_hop() fills hop_ from it or
 * with silence, and fold() carries its counters into totals that outlive it.
 */
#include "audio_engine/ref_feed.hpp"

#include <algorithm>

namespace audio_engine::ref_feed {

ReferenceFeed::ReferenceFeed(std::size_t hop, std::shared_ptr<ref_helper::ConverterRing> to_worker,
                             std::shared_ptr<ref_helper::ConverterRing> from_worker,
                             std::shared_ptr<ref_helper::HelperFlags> flags)
    : hop_(hop, 0.0f),
      to_worker_(std::move(to_worker)),
      from_worker_(std::move(from_worker)),
      flags_(std::move(flags)) {}

void ReferenceFeed::fold() {
    if (!converter_) return;
    const auto& c = converter_->counters();
    // Only the growth since the last fold is added: 5 seen and 7 now adds 2.
    underruns_ += c.underruns - seen_underruns_;
    resets_ += c.resets - seen_resets_;
    seen_underruns_ = c.underruns;
    seen_resets_ = c.resets;
}

void ReferenceFeed::maintain() {
    if (!converter_) {
        converter_ = to_worker_->pop();
        // The marks belong to one converter, so a new one is counted from zero.
        seen_underruns_ = seen_resets_ = 0;
        if (!converter_) return;
    }
    const std::uint32_t rate = converter_->reader().sample_rate();
    if ((rate != 0 && rate != converter_->rate()) || flags_->return_converter.load()) {
        // Fold first, because after the push the counters can be out of reach.
        fold();
        // A full ring keeps the converter here until the next try.
        converter_ = from_worker_->push(std::move(converter_));
    }
}

bool ReferenceFeed::next_hop(std::uint64_t now_ns) {
    if (!converter_) {
        std::fill(hop_.begin(), hop_.end(), 0.0f);
        return false;
    }
    const bool audio = converter_->next_hop(hop_, now_ns);
    fold();
    return audio;
}

void ReferenceFeed::catch_up() {
    if (!converter_) return;
    converter_->catch_up();
    fold();
}

void ReferenceFeed::resync() {
    if (!converter_) return;
    converter_->resync();
    fold();
}

}  // namespace audio_engine::ref_feed
