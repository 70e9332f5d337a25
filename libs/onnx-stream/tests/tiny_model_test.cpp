// The three graphs of a small noise model with random weights, against
// outputs computed by an independent framework, and streamed frame by
// frame against the whole-sequence run.
#include <vlmx/testing/alloc_counter.hpp>

#include "support.hpp"

namespace onnx_stream::testing {
namespace {

const std::filesystem::path kDir = std::filesystem::path(VLMX_MODELS_DIR) / "test/dfn3-tiny";
// Has to match the stored graphs, because the declared shapes derive from it: emb, for example,
// holds 32 * 16 / 4 = 128 values a frame.
constexpr std::int64_t kCh = 16;

Model load(const std::string& file, const GraphSpec& spec) {
    auto m = Model::load(read_bytes(kDir / file), spec);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    return std::move(*m);
}

// The name is more than a label: the reference test compares it with "erb_decoder" to pick a file.
struct Case {
    const char* name;
    const char* file;
    GraphSpec spec;
};

std::vector<Case> cases() {
    return {{"encoder", "enc.onnx", encoder_spec()},
            {"erb_decoder", "erb_dec.onnx", erb_decoder_spec(kCh)},
            {"df_decoder", "df_dec.onnx", df_decoder_spec(kCh)}};
}

// A graph with the stored inputs of its reference run, run over all their
// frames at once.
struct WholeRun {
    // The tests unpack these members by position, so their order matters.
    Model model;
    std::vector<Npy> inputs;
    std::int64_t frames;
    // Kept as a Result so that each test can assert on it and print the error itself.
    Result<std::vector<std::vector<float>>> outputs;
};

WholeRun run_whole(const Case& c) {
    Model m = load(c.file, c.spec);
    std::vector<Npy> ins;
    std::vector<std::span<const float>> spans;
    // Reference files are found by the graph's own input names and read in the order of
    // m.inputs(), the order in which the run takes its spans.
    for (const auto& in : m.inputs()) ins.push_back(read_npy(kDir / "reference" / (in.name + ".npy")));
    // The spans only view the arrays in ins, which therefore has to stay alive and unchanged until
    // run_sequence returns.
    for (const auto& n : ins) spans.emplace_back(n.data);
    // The time axis differs between inputs, axis 1 for emb and axis 2 for feat_erb, so it is
    // looked up in the declaration. The first input sets the frame count for all of them.
    const std::int64_t frames = ins[0].shape[time_axis(m.inputs()[0])];
    auto out = m.run_sequence(spans, static_cast<std::size_t>(frames));
    return {std::move(m), std::move(ins), frames, std::move(out)};
}

class TinyModel : public ::testing::TestWithParam<Case> {};

TEST_P(TinyModel, WholeSequenceMatchesTheReference) {
    const Case& c = GetParam();
    const auto [m, ins, frames, out] = run_whole(c);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    for (std::size_t k = 0; k < m.outputs().size(); ++k) {
        // The first output of the ERB decoder is compared with m.npy whatever the graph calls it;
        // the others use their own names.
        const std::string name = k == 0 && std::string(c.name) == "erb_decoder" ? "m" : m.outputs()[k].name;
        const Npy ref = read_npy(kDir / "reference" / (name + ".npy"));
        // The declared shape has kTime where the file has a number, so the frame count is filled
        // in before comparing.
        EXPECT_EQ(ref.shape, with_frames(m.outputs()[k], frames)) << name;
        EXPECT_LT(max_rel_diff((*out)[k], ref.data), 1e-4) << name;
    }
}

TEST_P(TinyModel, StreamingMatchesTheWholeSequenceWithoutAllocating) {
    const Case& c = GetParam();
    const auto [m, ins, frames, whole] = run_whole(c);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();

    // One stream serves both passes, so the second starts from whatever reset() leaves behind.
    auto s = m.stream();
    ASSERT_TRUE(s.has_value());
    std::vector<std::vector<float>> frame_in(ins.size());
    for (int pass = 0; pass < 2; ++pass) {  // the second pass proves reset()
        double worst = 0;
        std::size_t allocations = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::size_t k = 0; k < ins.size(); ++k) {
                // Picks frame t out of each outer block: for a [1, 16, S, 8] input that is 16 runs
                // of 8, or 128 values.
                frame_in[k] = frame_of(ins[k].data, ins[k].shape, time_axis(m.inputs()[k]), t);
                auto dst = s->input(k);
                ASSERT_EQ(dst.size(), frame_in[k].size());
                std::copy(frame_in[k].begin(), frame_in[k].end(), dst.begin());
            }
            // Opened after the inputs are copied and read right after run(), so the vectors made
            // by the test's own helpers are not counted.
            vlmx::testing::AllocationScope scope;
            ASSERT_TRUE(s->run().has_value());
            allocations += scope.count();
            for (std::size_t k = 0; k < m.outputs().size(); ++k) {
                const auto& spec = m.outputs()[k];
                // Frame t of the stream is held against frame t of the whole run, so an output
                // that came a frame late would fail.
                const auto want = frame_of((*whole)[k], with_frames(spec, frames), time_axis(spec), t);
                const auto got = s->output(k);
                worst = std::max(worst, max_rel_diff(std::vector<float>(got.begin(), got.end()), want));
            }
        }
        EXPECT_LT(worst, 1e-5) << "pass " << pass;
        // The count covers the first pass too, so even the very first run() may not allocate.
        EXPECT_EQ(allocations, 0u);
        s->reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, TinyModel, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace onnx_stream::testing
