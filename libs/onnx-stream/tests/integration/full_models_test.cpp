// The full-size graphs (the trained standard model and the random-weight
// low-latency model): streaming one frame at a time equals the
// whole-sequence run over 300 frames of varied input, and the low-latency
// graphs also match their stored reference outputs.
#include <random>

#include "../support.hpp"
#include "onnx_stream/testing/archive.hpp"

namespace onnx_stream::testing {
namespace {

// Loads each graph from its archive, runs it over a whole sequence and over a frame-by-frame
// stream, and bounds the worst relative difference. cases() crosses the archives with the three
// graph names to drive the parameterised test, and spec_for chooses the declarations that
// Model::load gets. The generated noise is kept in two forms: frame-major for the stream, and
// rearranged by to_layout for run_sequence. The second test feeds stored arrays instead and
// compares with stored outputs. Both tests read their files below VLMX_MODELS_DIR.
struct Archive {
    const char* name;
    const char* path;
};

constexpr Archive kArchives[] = {{"standard", "dfn3/DeepFilterNet3_onnx.tar.gz"},
                                 {"low_latency", "test/dfn3-ll-random/enh37_onnx.tar.gz"}};

struct Case {
    Archive archive;
    const char* graph;
};

std::vector<Case> cases() {
    std::vector<Case> r;
    for (const auto& a : kArchives)
        for (const char* g : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) r.push_back({a, g});
    return r;
}

// Whatever is not one of the two tested names falls through to the last spec, so a new graph in
// cases() needs its own branch here.
GraphSpec spec_for(const std::string& graph) {
    if (graph == "enc.onnx") return encoder_spec();
    if (graph == "erb_dec.onnx") return erb_decoder_spec(64);
    return df_decoder_spec(64);
}

// Frames of noise whose level changes every few frames, with stretches of
// silence and of loud input, so that every state sees a spread of values.
std::vector<float> varied_input(std::size_t frame_size, std::size_t frames, unsigned seed) {
    // A fixed seed repeats the same input on every run with a given standard library.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::vector<float> v(frame_size * frames);
    for (std::size_t t = 0; t < frames; ++t) {
        // Frames 60 to 79 of every hundred are silent. Elsewhere 7919 is 2 modulo 13, so the level
        // moves each frame through 13 steps from 0.1 to about 1.48; t = 1 gives 0.1 + 1.5 * 2 /
        // 13, about 0.33.
        const float level = (t / 20) % 5 == 3 ? 0.f : 0.1f + 1.5f * float((t * 7919) % 13) / 13.f;
        for (std::size_t k = 0; k < frame_size; ++k) v[t * frame_size + k] = level * noise(rng);
    }
    return v;
}

// Input data is laid out frame-major here and moved into the graph's
// layout (time axis where the declaration puts it).
std::vector<float> to_layout(const std::vector<float>& frame_major, const TensorSpec& spec,
                             std::size_t frames) {
    const auto shape = with_frames(spec, static_cast<std::int64_t>(frames));
    const std::size_t axis = time_axis(spec);
    // outer counts the elements before the time axis and inner those after it. For [2, T, 3] they
    // are 2 and 3, so row o of frame t lands at (o * T + t) * 3. With outer = 1 the two layouts
    // are the same.
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= static_cast<std::size_t>(shape[k]);
    for (std::size_t k = axis + 1; k < shape.size(); ++k) inner *= static_cast<std::size_t>(shape[k]);
    std::vector<float> out(frame_major.size());
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t q = 0; q < inner; ++q)
                out[(o * frames + t) * inner + q] = frame_major[(t * outer + o) * inner + q];
    return out;
}

class FullModel : public ::testing::TestWithParam<Case> {};

TEST_P(FullModel, StreamingEqualsTheWholeSequence) {
    const Case& c = GetParam();
    auto files = read_model_archive(std::filesystem::path(VLMX_MODELS_DIR) / c.archive.path);
    // Checked first because operator[] on the next line would quietly insert an empty entry for an
    // absent name.
    ASSERT_TRUE(files.count(c.graph));
    auto m = Model::load(files[c.graph], spec_for(c.graph));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    constexpr std::size_t kFrames = 300;
    std::vector<std::vector<float>> frame_major, laid_out;
    std::vector<std::span<const float>> spans;
    for (std::size_t k = 0; k < m->inputs().size(); ++k) {
        const auto& in = m->inputs()[k];
        // The time axis counts as -1 in the product, so the sign has to be turned: {1, -1, 4, 2}
        // multiplies to -8 and one frame holds 8 values.
        const std::size_t frame_size = static_cast<std::size_t>(-numel_of(in.shape));
        frame_major.push_back(varied_input(frame_size, kFrames, 11 + static_cast<unsigned>(k)));
        laid_out.push_back(to_layout(frame_major.back(), in, kFrames));
    }
    // The spans only point into laid_out, which must stay alive and unchanged until run_sequence
    // returns.
    for (const auto& v : laid_out) spans.emplace_back(v);
    auto whole = m->run_sequence(spans, kFrames);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();

    auto s = m->stream();
    ASSERT_TRUE(s.has_value());
    double worst = 0;
    for (std::size_t t = 0; t < kFrames; ++t) {
        for (std::size_t k = 0; k < frame_major.size(); ++k) {
            auto dst = s->input(k);
            // One frame has a time extent of 1, so its frame-major order is already the graph's
            // order and no to_layout is needed.
            std::copy_n(frame_major[k].begin() + static_cast<std::ptrdiff_t>(t * dst.size()), dst.size(),
                        dst.begin());
        }
        ASSERT_TRUE(s->run().has_value());
        for (std::size_t k = 0; k < m->outputs().size(); ++k) {
            const auto& spec = m->outputs()[k];
            const auto want = frame_of((*whole)[k], with_frames(spec, kFrames), time_axis(spec),
                                       static_cast<std::int64_t>(t));
            const auto got = s->output(k);
            worst = std::max(worst, max_rel_diff(std::vector<float>(got.begin(), got.end()), want));
        }
    }
    // One maximum covers all frames and outputs, so a failure gives the size of the difference but
    // not its place.
    EXPECT_LT(worst, 1e-5);
}

TEST(LowLatencyModel, WholeSequenceMatchesTheReference) {
    const auto dir = std::filesystem::path(VLMX_MODELS_DIR) / "test/dfn3-ll-random";
    auto files = read_model_archive(dir / "enh37_onnx.tar.gz");
    for (const char* graph : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) {
        SCOPED_TRACE(graph);
        auto m = Model::load(files[graph], spec_for(graph));
        ASSERT_TRUE(m.has_value()) << m.error().message();
        std::vector<Npy> ins;
        std::vector<std::span<const float>> spans;
        for (const auto& in : m->inputs()) ins.push_back(read_npy(dir / "reference" / (in.name + ".npy")));
        for (const auto& n : ins) spans.emplace_back(n.data);
        // The frame count comes from the first input alone; the other reference inputs have to
        // cover the same number of frames.
        const std::int64_t frames = ins[0].shape[time_axis(m->inputs()[0])];
        auto out = m->run_sequence(spans, static_cast<std::size_t>(frames));
        ASSERT_TRUE(out.has_value()) << out.error().message();
        for (std::size_t k = 0; k < m->outputs().size(); ++k) {
            // The reference for erb_dec.onnx is stored as m.npy whatever its output is called,
            // which suits a graph with one output.
            const std::string name = std::string(graph) == "erb_dec.onnx" ? "m" : m->outputs()[k].name;
            const Npy ref = read_npy(dir / "reference" / (name + ".npy"));
            EXPECT_EQ(ref.shape, with_frames(m->outputs()[k], frames)) << name;
            EXPECT_LT(max_rel_diff((*out)[k], ref.data), 1e-4) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, FullModel, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string g = info.param.graph;
    return std::string(info.param.archive.name) + "_" + g.substr(0, g.find('.'));
});

}  // namespace
}  // namespace onnx_stream::testing
