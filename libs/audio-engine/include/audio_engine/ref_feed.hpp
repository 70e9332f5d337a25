// The processing thread's end of the echo reference: takes converters from
// the helper, gives them back when the capture's rate changed or the helper
// asks, and yields one reference hop per microphone hop (silence while it
// has no converter). Takes no lock and allocates nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio_engine/ref_helper.hpp"

namespace audio_engine::ref_feed {

class ReferenceFeed {
public:
    ReferenceFeed(std::size_t hop, std::shared_ptr<ref_helper::ConverterRing> to_worker,
                  std::shared_ptr<ref_helper::ConverterRing> from_worker,
                  std::shared_ptr<ref_helper::HelperFlags> flags);

    // Once per hop that needs a reference and once per recovery step.
    void maintain();
    // Fills the reference hop; true when it holds audio.
    bool next_hop(std::uint64_t now_ns);
    // After a capture-backlog trim on the microphone side.
    void catch_up();
    // After the devices were reopened.
    void resync();

    std::span<const float> hop() const { return hop_; }
    const ref_converter::ReferenceConverter* converter() const { return converter_.get(); }
    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t resets() const { return resets_; }

private:
    void fold();

    std::vector<float> hop_;
    std::shared_ptr<ref_helper::ConverterRing> to_worker_;
    std::shared_ptr<ref_helper::ConverterRing> from_worker_;
    std::shared_ptr<ref_helper::HelperFlags> flags_;
    ref_helper::ConverterBox converter_;
    std::uint64_t seen_underruns_ = 0, seen_resets_ = 0;
    std::uint64_t underruns_ = 0, resets_ = 0;
};

}  // namespace audio_engine::ref_feed
