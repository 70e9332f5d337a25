// Joins the speaker playback route (its "vlmx-route" thread, feed and
// openers) to the host's room processing and the room handle.
#include "audio_engine/room/route_seam.hpp"

#include "audio_engine/room/route.hpp"
#include "audio_engine/sim_route.hpp"

namespace audio_engine::room {

namespace {

// Holds the processing end of the route by value and forwards each call to it. holds_speaker()
// reports whether the feed currently holds converters.
class FeedPort final : public RouteFeedPort {
public:
    explicit FeedPort(route::RouteFeed feed) : feed_(std::move(feed)) {}
    void maintain() override { feed_.maintain(); }
    bool pull_playback(std::span<float> hop) override { return feed_.pull_playback(hop); }
    bool holds_speaker() const override { return feed_.holds_converters(); }
    void push_speaker(std::span<const float> hop) override { (void)feed_.push_speaker(hop); }

private:
    route::RouteFeed feed_;
};

class ControlPort final : public RouteControlPort {
public:
    ControlPort(route::RouteHelper helper, std::shared_ptr<route::RouteCtl> ctl)
        : helper_(std::move(helper)), ctl_(std::move(ctl)) {}
    void set_wanted(bool speaker_tiles) override {
        if (helper_) helper_->set_wanted(speaker_tiles);
    }
    // Consumes the helper, so a second stop() and a later set_wanted() do nothing. error() keeps
    // working after the stop because ctl_ is held separately from the helper.
    void stop(std::chrono::milliseconds limit) override {
        if (!helper_) return;
        std::move(*helper_).stop(limit);
        helper_.reset();
    }
    std::optional<std::string> error() const override { return ctl_->info().error; }

private:
    std::optional<route::RouteHelper> helper_;
    std::shared_ptr<route::RouteCtl> ctl_;
};

// A std::function must be copyable and a unique_ptr is not, so the opener sits behind a
// shared_ptr. Copies of the starter therefore share one opener, and the first call of any copy
// uses it up.
RouteStarter starter_of(std::unique_ptr<route::RouteOpener> opener) {
    auto held = std::make_shared<std::unique_ptr<route::RouteOpener>>(std::move(opener));
    return [held](std::uint64_t hop, std::function<bool()> dsp_finished) -> std::optional<RouteStart> {
        if (!*held) return std::nullopt;  // consumed once
        auto rings = route::make_route_rings();
        auto ctl = std::make_shared<route::RouteCtl>();
        // The move empties the shared opener even when spawn() fails, so a failed start cannot be
        // repeated with the same starter; later calls return nullopt.
        auto helper = route::RouteHelper::spawn(ctl, std::move(*held), hop, rings.to_dsp, rings.back,
                                                std::move(dsp_finished));
        if (!helper) return std::nullopt;
        // The feed gets the same two rings and the same ctl as the thread; this shared state is
        // how the two ends exchange converters and flags.
        return RouteStart{std::make_unique<FeedPort>(route::RouteFeed(rings.to_dsp, rings.back, ctl)),
                          std::make_unique<ControlPort>(std::move(*helper), ctl)};
    };
}

}  // namespace

RouteStarter real_route_starter(const config::EngineConfig& config) {
    auto opener = std::make_unique<route::RealRoute>();
    // Without a room section both device fields keep the defaults of RealRoute.
    if (config.room) {
        opener->meeting_device = config.room->meeting_device;
        opener->speaker_device = config.room->speaker_device;
    }
    opener->buffer_frames = config.buffer_frames;
    opener->drift = config.output_drift;
    opener->input_ring_ms = config.input_ring_ms;
    opener->output_ring_ms = config.output_ring_ms;
    opener->host = config.host;
    return starter_of(std::move(opener));
}

RouteStarter sim_route_starter(const config::EngineConfig& config, const sim::SimDevices& devices) {
    return starter_of(std::make_unique<sim::SimRoute>(config, devices));
}

}  // namespace audio_engine::room
