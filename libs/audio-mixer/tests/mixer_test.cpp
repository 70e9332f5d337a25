/*
 * Drives a Mixer one hop at a time over sources that write a constant, so the background read back
 * is the gain curve itself times a known value. Layers are put, changed or removed between hops,
 * and process() then moves the fades forward, which is why slots and the retired count are checked
 * both before and after further hops. Replaced and removed layers leave through take_retired(),
 * which hands them back to the caller. Positions rest on the hop size: a 1440-sample fade spans
 * three hops and the 2400-sample crossfade five.
 */
#include "audio_mixer/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

#include "test_sources.hpp"

namespace {

using audio_mixer::LayerInfo;
using audio_mixer::Mixer;
using audio_mixer::MixerLayer;
using audio_mixer::PutError;
using mixer_test::constant;
using mixer_test::ConstantSource;

// 10 ms at 48 kHz, so the millisecond times in the ducking tests convert to whole hops: 40 ms is 4
// hops, 300 ms is 30.
constexpr std::size_t kHop = 480;

// Runs `hops` hops of silent voice and returns the background, concatenated.
std::vector<float> run(Mixer& m, std::size_t hops, float voice_level = 0.0f) {
    std::vector<float> out;
    std::vector<float> hop(kHop);
    for (std::size_t i = 0; i < hops; ++i) {
        // process() mixes in place, so the buffer must be refilled each time; otherwise the last
        // mix would go back in as voice.
        std::fill(hop.begin(), hop.end(), voice_level);
        m.process(hop);
        // Taking the voice away again leaves only what the mixer added.
        for (float x : hop) out.push_back(x - voice_level);
    }
    return out;
}

MixerLayer layer(const char* name, std::unique_ptr<ConstantSource> source, float gain = 1.0f,
                 bool muted = false) {
    return MixerLayer{name, std::move(source), gain, muted};
}

TEST(Mixer, NewLayerFadesInLinearlyOver1440Samples) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_EQ(m.try_add_layer("rain", constant(1.0f), 0.5f).value(), 0u);
    // Sample n has the gain 0.5 * (n + 1) / 1440: the first sample is already above zero, sample
    // 719 is at half the target and sample 1439 reaches it exactly. Four hops give 1920 samples,
    // so sample 1900 lies in the steady part.
    const std::vector<float> out = run(m, 4);
    EXPECT_NEAR(out[0], 0.5f / 1440, 1e-7);
    EXPECT_NEAR(out[719], 0.25f, 1e-5);
    EXPECT_NEAR(out[1438], 0.5f * 1439 / 1440, 1e-5);
    EXPECT_EQ(out[1439], 0.5f);
    EXPECT_EQ(out[1900], 0.5f);
}

TEST(Mixer, ReplacingAnAudibleLayerCrossfadesWithEqualPower) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_TRUE(m.try_add_layer("old", constant(1.0f), 1.0f));
    run(m, 3);  // fully faded in
    ASSERT_TRUE(m.put_layer(0, layer("new", constant(2.0f))));
    // The old layer is still audible as the outgoing half of the crossfade, so it is not retired
    // yet.
    EXPECT_EQ(m.retired_count(), 0u);

    const std::vector<float> out = run(m, 5);  // exactly the 2400-sample crossfade
    for (std::size_t p : {0u, 600u, 1200u, 2399u}) {
        // The new layer follows the sine and the old one the cosine, whose squares add up to 1. At
        // sample 1200 theta is pi/4, so the sum is 2 * 0.7071 + 0.7071 = 2.1213; at sample 0 only
        // the old layer's 1.0 is heard.
        const double theta = double(p) / 2400.0 * std::numbers::pi / 2;
        EXPECT_NEAR(out[p], 2.0 * std::sin(theta) + std::cos(theta), 1e-5) << "sample " << p;
    }
    ASSERT_EQ(m.retired_count(), 1u);
    EXPECT_EQ(m.take_retired()->name, "old");
    EXPECT_EQ(run(m, 1)[0], 2.0f);
    EXPECT_EQ(m.layers(), (std::vector<LayerInfo>{{"new", 0, 1.0f, false, false}}));
}

TEST(Mixer, ReplacingASilentLayerRetiresItAtOnceAndFadesTheNewOneIn) {
    struct Case {
        const char* what;
        void (*silence)(Mixer&);
    };
    // Two ways for a layer to be silent: muted by a call, or a clip that has run out by itself,
    // for which the silence step does nothing.
    for (const Case& c :
         {Case{"muted", [](Mixer& m) { m.set_layer_muted(0, true); }}, Case{"finished", [](Mixer&) {}}}) {
        SCOPED_TRACE(c.what);
        Mixer m = Mixer::with_capacity(kHop, 8);
        // The one-shot clip ends within the first hops, the endless one does not.
        const std::size_t length = std::string_view(c.what) == "finished" ? 100 : 0;
        ASSERT_TRUE(m.try_add_layer("old", constant(1.0f, length), 1.0f));
        run(m, 3);
        c.silence(m);
        // A mute fades over 1440 samples, so the layer needs three hops to become silent; the
        // fourth is a margin.
        run(m, 4);
        ASSERT_TRUE(m.put_layer(0, layer("new", constant(1.0f), 0.8f)));
        // Retired by put_layer() itself, with no process() call in between, because nothing
        // audible is left to crossfade from.
        ASSERT_EQ(m.retired_count(), 1u);
        EXPECT_EQ(m.take_retired()->name, "old");
        const std::vector<float> out = run(m, 4);
        // The linear 1440-sample fade of a fresh layer, not the sine curve of a crossfade.
        EXPECT_NEAR(out[0], 0.8f / 1440, 1e-7);
        EXPECT_EQ(out[1439], 0.8f);
    }
}

TEST(Mixer, OneShotClipStaysFinishedAndSilentInItsSlot) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_TRUE(m.try_add_layer("bell", constant(1.0f, 500), 1.0f));
    const std::vector<float> out = run(m, 3);
    // The last sample of the clip falls inside the fade-in, at about 500 / 1440 = 0.35, so the
    // test asks only that it is not zero.
    EXPECT_NE(out[499], 0.0f);
    EXPECT_EQ(out[500], 0.0f);
    EXPECT_EQ(out[1439], 0.0f);
    // The ended clip keeps its slot and stays listed; the last flag tells that it has finished.
    EXPECT_EQ(m.layers(), (std::vector<LayerInfo>{{"bell", 0, 1.0f, false, true}}));
}

TEST(Mixer, BackgroundOffPausesSourcesAndResumesWhereTheyStopped) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    auto source = constant(1.0f);
    // Taken before the source moves into the mixer, so that the test can watch its position; valid
    // only while the source lives.
    ConstantSource* clip = source.get();
    ASSERT_TRUE(m.try_add_layer("clip", std::move(source), 1.0f));
    run(m, 3);
    m.set_background_muted(true);
    const std::vector<float> fading = run(m, 3);
    EXPECT_NEAR(fading[719], 0.5f, 1e-3);
    EXPECT_EQ(fading[1439], 0.0f);
    // The pause starts only once the ramp is fully off. Until then the sources must go on
    // rendering, or the fade-out would have nothing to fade.
    ASSERT_TRUE(m.background_ramp().fully_off());

    const std::size_t stopped_at = clip->position;
    EXPECT_EQ(run(m, 10), std::vector<float>(10 * kHop, 0.0f));
    // Ten silent hops have not advanced the clip by a single sample.
    EXPECT_EQ(clip->position, stopped_at);

    m.set_background_muted(false);
    const std::vector<float> back = run(m, 3);
    // Rendering starts again with the first hop of the fade-in, so three hops move the clip on by
    // 1440 samples from where it stopped.
    EXPECT_EQ(clip->position, stopped_at + 3 * kHop);
    EXPECT_EQ(back[1439], 1.0f);
}

TEST(Mixer, BackgroundOffFinishesPendingReplacementsAndRemovals) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_TRUE(m.try_add_layer("a", constant(1.0f), 1.0f));
    ASSERT_TRUE(m.try_add_layer("b", constant(1.0f), 1.0f));
    run(m, 3);
    m.set_background_muted(true);
    run(m, 3);
    ASSERT_TRUE(m.put_layer(0, layer("a2", constant(1.0f))));  // crossfade pending
    m.remove_layer(1);
    // One hop is enough here, although a crossfade normally takes five and a removal three: with
    // the background off there is nothing to hear.
    run(m, 1);
    // The two are "a", replaced by "a2", and the removed "b".
    EXPECT_EQ(m.retired_count(), 2u);
    EXPECT_EQ(m.slot(1), nullptr);
    ASSERT_NE(m.slot(0), nullptr);
    EXPECT_FALSE(m.slot(0)->outgoing.has_value());
}

TEST(Mixer, RemovalFadesOutThenEmptiesTheSlot) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_TRUE(m.try_add_layer("a", constant(1.0f), 1.0f));
    ASSERT_TRUE(m.try_add_layer("b", constant(1.0f), 1.0f));
    run(m, 3);
    // Muting "b" first makes its removal immediate and leaves "a" as the only sound in the fade
    // measured below.
    m.set_layer_muted(1, true);
    run(m, 3);

    m.remove_layer(1);  // already silent: gone within this hop
    run(m, 1);
    EXPECT_EQ(m.slot(1), nullptr);
    EXPECT_EQ(m.take_retired()->name, "b");

    m.remove_layer(0);
    m.remove_layer(0);  // a second removal is ignored
    // A layer being removed disappears from layers() at once, while slot(0) still holds it until
    // its fade ends.
    EXPECT_TRUE(m.layers().empty());
    // Two hops cover 960 of the 1440 fade samples, so the slot is still occupied afterwards; the
    // third hop ends the fade and empties it.
    const std::vector<float> out = run(m, 2);
    EXPECT_NEAR(out[719], 0.5f, 1e-3);
    EXPECT_NE(m.slot(0), nullptr);
    run(m, 1);
    EXPECT_EQ(m.slot(0), nullptr);
    EXPECT_EQ(m.take_retired()->name, "a");
    // The ignored second removal must not retire "a" twice.
    EXPECT_FALSE(m.take_retired().has_value());

    m.remove_layer(0);   // empty
    m.remove_layer(99);  // out of range
    EXPECT_EQ(m.retired_count(), 0u);
}

TEST(Mixer, RefusedLayersComeBackUnchanged) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    // Layers go to the lowest free slot, here 0 to 7 in turn, which fills the mixer.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(m.try_add_layer("l", constant(1.0f), 1.0f).value(), std::size_t(i));
    }
    auto source = constant(1.0f);
    const ConstantSource* raw = source.get();
    auto full = m.try_add_layer("ninth", std::move(source), 1.0f);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error, PutError::SlotOutOfRange);
    // The same pointer shows that the refusal returned the caller's own source, neither destroyed
    // nor replaced.
    EXPECT_EQ(full.error().layer.source.get(), raw);
    EXPECT_EQ(full.error().layer.name, "ninth");

    // Slot 8 is one past the last of the 8 slots. The layer returned by the first refusal is used
    // again, so it also has to survive a second one.
    auto out_of_range = m.put_layer(8, std::move(full.error().layer));
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().error, PutError::SlotOutOfRange);
    EXPECT_EQ(out_of_range.error().layer.source.get(), raw);
    EXPECT_EQ(fmt::format("{}", PutError::SlotOutOfRange), "SlotOutOfRange");
    EXPECT_EQ(fmt::format("{}", PutError::RetireQueueFull), "RetireQueueFull");
}

TEST(Mixer, PutIsRefusedBeforeTheRetiredQueueCouldOverflow) {
    Mixer m = Mixer::with_capacity(kHop, 1);  // room for 4 retired layers
    ASSERT_EQ(m.retired_limit(), 4u);
    ASSERT_TRUE(m.put_layer(0, layer("a", constant(1.0f))));
    run(m, 3);
    ASSERT_TRUE(m.put_layer(0, layer("b", constant(1.0f))));  // a fades out
    // No hop runs between these puts, so each new layer cuts the running crossfade short and sends
    // its outgoing layer to the queue.
    ASSERT_TRUE(m.put_layer(0, layer("c", constant(1.0f))));  // a retired, b fades out
    ASSERT_TRUE(m.put_layer(0, layer("d", constant(1.0f))));  // b retired, c fades out
    // The load counts layers that may still have to be retired as well as those already queued: a
    // and b in the queue, c fading out and d in the slot. Another layer could bring the queue to
    // 5, over its limit of 4.
    EXPECT_EQ(m.retire_load(), 4u);
    auto refused = m.put_layer(0, layer("e", constant(1.0f)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, PutError::RetireQueueFull);
    EXPECT_EQ(refused.error().layer.name, "e");
    // A refused put leaves the slot as it was.
    EXPECT_EQ(m.layers(), (std::vector<LayerInfo>{{"d", 0, 1.0f, false, false}}));

    EXPECT_EQ(m.take_retired()->name, "a");
    EXPECT_EQ(m.take_retired()->name, "b");
    // Taking a and b lowers the load from 4 to 2, so the same layer is now accepted.
    EXPECT_TRUE(m.put_layer(0, std::move(refused.error().layer)));
}

TEST(Mixer, LayerChangesClampTheGainAndIgnoreMissingSlots) {
    struct Case {
        float gain;
        float want;
    };
    // Negative and NaN gains both become 0; a gain in range passes through.
    for (const Case& c :
         {Case{-0.5f, 0.0f}, Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}, Case{0.3f, 0.3f}}) {
        Mixer m = Mixer::with_capacity(kHop, 8);
        ASSERT_TRUE(m.try_add_layer("a", constant(1.0f), c.gain));
        EXPECT_EQ(m.slot(0)->gain, c.want);
        // Moves the gain away first, so that the next check proves set_layer_gain() clamps too,
        // and does not just see the value left by the add.
        m.set_layer_gain(0, 1.0f);
        m.set_layer_gain(0, c.gain);
        EXPECT_EQ(m.slot(0)->gain, c.want);
        EXPECT_EQ(m.slot(0)->ramp.target, c.want);
    }
    Mixer m = Mixer::with_capacity(kHop, 8);
    ASSERT_TRUE(m.try_add_layer("a", constant(1.0f), 0.5f));
    m.set_layer_muted(0, true);
    EXPECT_EQ(m.slot(0)->ramp.target, 0.0f);
    m.set_layer_gain(0, 0.7f);  // muted: stored, still silent
    EXPECT_EQ(m.slot(0)->ramp.target, 0.0f);
    m.set_layer_muted(0, false);
    EXPECT_EQ(m.slot(0)->ramp.target, 0.7f);
    // Slot 8 is out of range and slot 3 is empty; both calls must do nothing.
    m.set_layer_gain(8, 0.1f);
    m.set_layer_muted(3, true);
    m.remove_layer(0);
    m.set_layer_gain(0, 0.9f);  // being removed
    // The gain from before the removal stays, so a late change cannot disturb the fade-out.
    EXPECT_EQ(m.slot(0)->gain, 0.7f);
    EXPECT_EQ(m.layers().size(), 0u);
}

TEST(Mixer, DuckingCoefficientsFollowTheTimeConstants) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    // The coefficient is 1 - exp(-1 / samples). The default 40 ms attack is 1920 samples, about
    // 1/1920, and the 600 ms release is 28800 samples. The literals include the rounding of a
    // float subtraction close to 1.
    EXPECT_FLOAT_EQ(m.duck_attack_coefficient(), 0.00052070618f);
    EXPECT_FLOAT_EQ(m.duck_release_coefficient(), 0.0000347495f);
    audio_mixer::DuckingParams p;
    p.attack_ms = 0.0f;  // taken as 0.1 ms
    p.release_ms = 10.0f;
    m.set_ducking(p);
    // 0.1 ms is 4.8 samples and 10 ms is 480.
    EXPECT_FLOAT_EQ(m.duck_attack_coefficient(), 1.0f - std::exp(-1.0f / 4.8f));
    EXPECT_FLOAT_EQ(m.duck_release_coefficient(), 1.0f - std::exp(-1.0f / 480.0f));
}

TEST(Mixer, DucksUnderTheVoiceAndReleasesAfterTheHold) {
    const float voice = std::pow(10.0f, -40.0f / 20.0f);  // above the -45 dB threshold
    // About 0.251, the gain that ducking settles at.
    const float depth = std::pow(10.0f, -12.0f / 20.0f);

    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "ducking on" : "ducking off");
        Mixer m = Mixer::with_capacity(kHop, 8);
        ASSERT_TRUE(m.try_add_layer("bed", constant(0.5f), 1.0f));
        m.set_ducking_enabled(enabled);
        std::vector<float> hop(kHop);

        // 40 ms of voice: the attack time constant.
        for (int i = 0; i < 4; ++i) {
            std::fill(hop.begin(), hop.end(), voice);
            // The detector reports voice even with ducking switched off; only the gain stays at 1.
            EXPECT_TRUE(m.process(hop).ducking);
        }
        // After one time constant 1/e of the way is left: 0.251 + 0.749 * 0.368 = 0.527.
        const float after_attack = enabled ? depth + (1.0f - depth) * std::exp(-1.0f) : 1.0f;
        EXPECT_NEAR(m.duck_gain(), after_attack, 2e-3);

        for (int i = 0; i < 96; ++i) {  // one second of voice in all
            std::fill(hop.begin(), hop.end(), voice);
            m.process(hop);
        }
        const float held = enabled ? depth : 1.0f;
        EXPECT_NEAR(m.duck_gain(), held, 1e-4);

        // Silence: the detector holds for 300 ms, then the gain recovers
        // with the 600 ms release.
        int held_hops = 0;
        for (int i = 0; i < 40; ++i) {
            std::fill(hop.begin(), hop.end(), 0.0f);
            const auto r = m.process(hop);
            EXPECT_NEAR(r.background_peak, 0.5f * m.duck_gain(), 2e-3);
            if (r.ducking) {
                // Fails if the flag comes back after it has dropped, so the held hops must be one
                // unbroken run from the start of the silence.
                EXPECT_EQ(held_hops, i);
                ++held_hops;
            }
        }
        // The hold of 300 ms is 30 hops, but the flag has already dropped in the result of the
        // thirtieth.
        EXPECT_EQ(held_hops, 29);
        // 40 hops = 29 held + 11 releasing.
        for (int i = 0; i < 49; ++i) {
            std::fill(hop.begin(), hop.end(), 0.0f);
            m.process(hop);
        }
        // 600 ms of release, give or take a little of the hold period.
        const float released = enabled ? 1.0f - (1.0f - depth) * std::exp(-1.0f) : 1.0f;
        // 11 + 49 = 60 hops make one release time constant: 1 - 0.749 * 0.368 = 0.725.
        EXPECT_NEAR(m.duck_gain(), released, 1e-3);
    }
}

TEST(Mixer, EmptyHopKeepsTheDetectorState) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    std::vector<float> hop(kHop, 0.1f);
    m.process(hop);
    // With no samples there is nothing to detect, so the flag from the loud hop stays, while the
    // peak covers this hop alone and is 0.
    const auto r = m.process(std::span<float>());
    EXPECT_TRUE(r.ducking);
    EXPECT_EQ(r.background_peak, 0.0f);
}

TEST(Mixer, EndlessHoldTimeKeepsTheDetectorOn) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    audio_mixer::DuckingParams p;
    p.hold_ms = std::numeric_limits<float>::infinity();
    m.set_ducking(p);
    std::vector<float> loud(kHop, 0.1f);
    std::vector<float> quiet(kHop, 0.0f);
    EXPECT_TRUE(m.process(loud).ducking);
    // A hold time that collapsed to zero would clear the flag in this quiet hop.
    EXPECT_TRUE(m.process(quiet).ducking);
}

TEST(MixerDeathTest, RefusesAFrameLargerThanItWasBuiltFor) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    std::vector<float> big(kHop + 1);
    // The call ends the process, so EXPECT_DEATH runs it in a child process and matches the text
    // against its error output.
    EXPECT_DEATH(m.process(big), "frame larger than the mixer was built for");
}

TEST(Mixer, AddingReplacingAndRemovingBetweenHopsAllocatesNothing) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    constexpr int kHops = 4000;
    // Names and sources are built here because that allocates. The long name makes a copy allocate
    // as well, so a copy where a move is expected would be counted.
    std::vector<MixerLayer> pending;
    pending.reserve(kHops);
    for (int i = 0; i < kHops; ++i) {
        pending.push_back(MixerLayer{"a layer name too long for small-string storage",
                                     constant(0.1f, i % 3 == 0 ? 700 : 0), 0.5f, i % 5 == 0});
    }
    std::vector<audio_mixer::Retired> freed;
    // Room for more layers than the loop puts in, so push_back never grows the vector inside the
    // measured part.
    freed.reserve(2 * kHops);
    m.set_ducking_enabled(true);
    std::vector<float> hop(kHop, 0.01f);

    // Counting starts here, after the setup.
    vlmx::testing::AllocationScope scope;
    std::size_t next = 0;
    for (int i = 0; i < kHops; ++i) {
        // Puts land in slots 0, 1, 4 and 5, and removals in 5 and 1. Slots 0 and 4 therefore see
        // replacements, while 1 and 5 are emptied and filled again.
        const std::size_t slot = std::size_t(i) % 8;
        switch (i % 4) {
            case 0:
            case 1: {
                auto put = m.put_layer(slot, std::move(pending[next++]));
                EXPECT_TRUE(put.has_value());
                break;
            }
            case 2:
                m.remove_layer((slot + 3) % 8);
                m.set_layer_gain(slot, 0.2f);
                break;
            default:
                m.set_layer_muted(slot, i % 8 == 3);
                m.set_background_muted(i % 400 < 40);
                break;
        }
        std::fill(hop.begin(), hop.end(), i % 50 < 25 ? 0.01f : 0.0f);
        m.process(hop);
        // Emptying the queue after each hop keeps the retire limit from refusing a later put.
        while (auto r = m.take_retired()) {
            freed.push_back(std::move(*r));
        }
    }
    EXPECT_EQ(scope.count(), 0u);
    // Shows that layers really passed through: of 2000 puts, more than half must have come back
    // out.
    EXPECT_GT(freed.size(), 1000u);
}

}  // namespace
