// One streaming frame of the standard noise model: encoder, ERB decoder and
// deep-filter decoder, on one thread, with the encoder's outputs copied into
// the decoders' inputs as the runner does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "bench_common/hop_times.hpp"
#include "onnx_stream/model.hpp"
#include "onnx_stream/testing/archive.hpp"

namespace {

using namespace onnx_stream;

// The two index tables are filled once at load, so run_frame copies encoder outputs by position
// and does no name lookup while it is timed.
struct Graphs {
    Stream enc, erb, df;
    std::size_t erb_src[5];  // encoder output index for each ERB decoder input
    std::size_t df_src[2];
};

// Prints the reason and returns null when a graph cannot be loaded, so callers must test the
// result. On success the caller owns the object; both callers keep it in a static, and the models
// are loaded once for many runs.
Graphs* load(const char* archive) {
    auto files = testing::read_model_archive(std::string(VLMX_MODELS_DIR) + "/" + archive);
    GraphSpec enc{{{"feat_erb", {1, 1, kTime, 32}}, {"feat_spec", {1, 2, kTime, 96}}},
                  {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
                  OutputReduction::None};
    GraphSpec erb{{{"emb", {1, kTime, 512}},
                   {"e3", {1, 64, kTime, 8}},
                   {"e2", {1, 64, kTime, 8}},
                   {"e1", {1, 64, kTime, 16}},
                   {"e0", {1, 64, kTime, 32}}},
                  {},
                  OutputReduction::None};
    GraphSpec df{{{"emb", {1, kTime, 512}}, {"c0", {1, 64, kTime, 96}}}, {"coefs"}, OutputReduction::None};
    auto me = Model::load(files["enc.onnx"], enc);
    auto mr = Model::load(files["erb_dec.onnx"], erb);
    auto md = Model::load(files["df_dec.onnx"], df);
    if (!me || !mr || !md) {
        // Picks the message of the first graph that failed, in the order encoder, ERB decoder,
        // deep-filter decoder.
        std::fprintf(stderr, "cannot load %s: %s\n", archive,
                     (!me   ? me.error()
                      : !mr ? mr.error()
                            : md.error())
                         .message()
                         .c_str());
        return nullptr;
    }
    auto g = new Graphs{std::move(*me->stream()), std::move(*mr->stream()), std::move(*md->stream()), {}, {}};
    // The decoders list their inputs in another order than the encoder lists its outputs: the ERB
    // decoder starts with emb, then e3 down to e0. Matching by name keeps the copies right if
    // either list is reordered.
    for (std::size_t k = 0; k < 5; ++k) g->erb_src[k] = *me->output_index(erb.inputs[k].name);
    for (std::size_t k = 0; k < 2; ++k) g->df_src[k] = *me->output_index(df.inputs[k].name);
    return g;
}

// The encoder must run first, because both decoders read what it has just written. The emb output
// is copied twice, once for each decoder. The decoders take nothing from each other, so their
// order is free.
void run_frame(Graphs& g) {
    (void)g.enc.run();
    for (std::size_t k = 0; k < 5; ++k) {
        auto src = g.enc.output(g.erb_src[k]);
        std::copy(src.begin(), src.end(), g.erb.input(k).begin());
    }
    for (std::size_t k = 0; k < 2; ++k) {
        auto src = g.enc.output(g.df_src[k]);
        std::copy(src.begin(), src.end(), g.df.input(k).begin());
    }
    (void)g.erb.run();
    (void)g.df.run();
}

// Writes only the encoder's two inputs; run_frame supplies those of the decoders. It is called
// once per benchmark run, not once per frame.
void fill(Graphs& g, std::mt19937& rng) {
    std::normal_distribution<float> d(0.f, 0.5f);
    for (std::size_t k = 0; k < 2; ++k)
        for (float& v : g.enc.input(k)) v = d(rng);
}

constexpr const char* kStandard = "dfn3/DeepFilterNet3_onnx.tar.gz";
constexpr const char* kLowLatency = "test/dfn3-ll-random/enh37_onnx.tar.gz";

void frame_bench(benchmark::State& state, const char* archive) {
    static std::map<std::string, Graphs*> loaded;
    // The library may call this function several times for one benchmark, and the map keeps the
    // loaded graphs between calls. A failed load leaves null in the slot, so the next call tries
    // again.
    Graphs*& g = loaded[archive];
    if (!g) g = load(archive);
    if (!g) {
        state.SkipWithError("model not loaded");
        return;
    }
    std::mt19937 rng(7);
    fill(*g, rng);
    // Fifty untimed frames let caches and the streams' state settle before the first measured one.
    for (int k = 0; k < 50; ++k) run_frame(*g);
    bench_common::HopTimes times;
    for (auto _ : state) {
        times.time([&] { run_frame(*g); });
        benchmark::DoNotOptimize(g->df.output(0).data());
    }
    times.report(state);
}
BENCHMARK_CAPTURE(frame_bench, standard, kStandard)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// The low-latency layout with random weights: its recurrent layers are
// twice as wide, so its weights no longer fit the shared cache.
BENCHMARK_CAPTURE(frame_bench, low_latency, kLowLatency)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Each graph on its own, to see where a frame's time goes.
void BM_StandardModelGraph(benchmark::State& state) {
    // Loaded once for the three arguments. Unlike the map in frame_bench, a null result also
    // stays, so each later call skips at once.
    static Graphs* g = load(kStandard);
    if (!g) {
        state.SkipWithError("model not loaded");
        return;
    }
    Stream* s = state.range(0) == 0 ? &g->enc : state.range(0) == 1 ? &g->erb : &g->df;
    for (auto _ : state) {
        (void)s->run();
        benchmark::DoNotOptimize(s->output(0).data());
    }
}
BENCHMARK(BM_StandardModelGraph)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("enc0_erb1_df2")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
