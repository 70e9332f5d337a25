// Streaming one frame at a time: the history a time-axis Pad becomes, the
// reductions appended to an output, and the graphs that are refused
// because they would need frames a stream does not have.
#include <functional>

#include "helpers.hpp"

namespace onnx_stream::testing {
namespace {

// Pad two frames in front (with 0.5, not zero) and one place on each side
// of the last axis, then a 3x3 convolution over the window; a second
// convolution reads a five-frame history through its own Pad.
Builder history_graph() {
    // Shapes are chosen so both outputs have one frame per input frame, which lets a stream be
    // compared with the whole run frame by frame.
    Builder b;
    b.input("x", {1, 1, -1, 3});
    // ONNX lists all begins before all ends, so entries 2 and 3 pad the front of the time and last
    // axes and entry 7 the back of the last. T frames of width 3 become T + 2 by 5, and the 3x3
    // kernel brings them back to T by 3.
    b.ints("pads", {8}, {0, 0, 2, 1, 0, 0, 0, 1}).floats("half", {}, {0.5f});
    b.floats("w", {2, 1, 3, 3}, values(18, 20)).floats("bias", {2}, {0.1f, -0.2f});
    b.node("Pad", {"x", "pads", "half"}, {"padded"});
    b.node("Conv", {"padded", "w", "bias"}, {"c1"});
    b.node("Relu", {"c1"}, {"r1"});
    // The kernel spans five frames, so four in front give T + 4 - 4 = T outputs. No pad value is
    // passed, so this history starts at zero, unlike the 0.5 of the first.
    b.ints("pads2", {8}, {0, 0, 4, 0, 0, 0, 0, 0}).floats("w2", {3, 2, 5, 1}, values(30, 21));
    b.node("Pad", {"r1", "pads2"}, {"padded2"});
    b.node("Conv", {"padded2", "w2"}, {"c2"});
    // c1 is both an output and the input of the Relu, so its values must still be intact after the
    // rest of the graph has run.
    b.output("c1").output("c2");
    return b;
}

TEST(History, StreamingEqualsTheWholeSequenceAndResetsToThePadValue) {
    Model m = load_ok(history_graph(), {{{"x", {1, 1, kTime, 3}}}, {}, OutputReduction::None});
    // A frame of c2 reaches back four frames of c1, and each of those two more of x, so seven
    // input frames matter in all. With nine, the last three outputs depend on real samples alone
    // and the earlier ones on padding too.
    const std::size_t T = 9;
    const auto x = values(T * 3, 22);
    EXPECT_LT(stream_vs_whole(m, {x}, T), 1e-6);

    // After running and resetting, the first frame sees 0.5 history again:
    // its output equals a fresh stream's.
    auto fresh = m.stream();
    auto used = m.stream();
    ASSERT_TRUE(fresh && used);
    // Four frames are enough to push the initial values out of both the two-frame and the
    // four-frame history, so a reset that restored only part of them would show.
    for (int k = 0; k < 4; ++k) {
        std::copy_n(x.begin() + 3 * k, 3, used->input(0).begin());
        ASSERT_TRUE(used->run());
    }
    used->reset();
    std::copy_n(x.begin(), 3, used->input(0).begin());
    std::copy_n(x.begin(), 3, fresh->input(0).begin());
    ASSERT_TRUE(used->run() && fresh->run());
    for (std::size_t k = 0; k < 2; ++k) {
        const auto a = used->output(k), b = fresh->output(k);
        // The comparison is exact: both streams do the same arithmetic on the same numbers, so a
        // tolerance would only hide leftover state.
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << k;
    }
}

TEST(Reduction, MaxAndMeanOverTheChannelAxisAreAppended) {
    Builder b;
    b.input("x", {3, 1, -1, 4});
    b.node("Sigmoid", {"x"}, {"m"});
    b.output("m");
    const std::size_t T = 5;
    const auto x = values(3 * T * 4, 23);
    for (auto [reduction, name] :
         {std::pair{OutputReduction::Max, "max"}, std::pair{OutputReduction::Mean, "mean"}}) {
        SCOPED_TRACE(name);
        Model m = load_ok(b, {{{"x", {3, 1, kTime, 4}}}, {}, reduction});
        // The reduction runs over axis 0, whose 3 becomes 1 instead of disappearing, and the
        // output keeps its name although its values are now reduced.
        EXPECT_EQ(m.outputs()[0].shape, (std::vector<std::int64_t>{1, 1, kTime, 4}));
        EXPECT_EQ(m.outputs()[0].name, "m");
        const auto out = run_whole(m, {x}, T);
        ASSERT_EQ(out.size(), 1u);
        for (std::size_t k = 0; k < T * 4; ++k) {
            // Zero is a valid start for the maximum because a sigmoid is never negative.
            float mx = 0, sum = 0;
            for (std::size_t c = 0; c < 3; ++c) {
                // Axis 1 has size 1, so channel c starts at c * T * 4: with T = 5, channel 2 and k
                // = 7 read x[47].
                const float v = 1.f / (1.f + std::exp(-x[c * T * 4 + k]));
                mx = std::max(mx, v);
                sum += v;
            }
            EXPECT_NEAR(out[0][k], reduction == OutputReduction::Max ? mx : sum / 3.f, 1e-6f);
        }
        EXPECT_LT(stream_vs_whole(m, {x}, T), 1e-6);
    }
}

// A graph that must fail to load. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores, and the reason is a fragment the error message has to contain.
struct RefusedCase {
    const char* name;
    std::function<void(Builder&)> build;  // from input "x" [1, 2, S, 4] to output "y"
    const char* reason;
};

void pad_then(Builder& b, std::initializer_list<std::int64_t> pads) {
    b.ints("pads", {8}, std::vector<std::int64_t>(pads));
    b.node("Pad", {"x", "pads"}, {"y"}, "pad");
}

std::vector<RefusedCase> refused() {
    return {
        {"pad_after",
         [](Builder& b) {
             // Entry 6 is the end of axis 2, so two frames are added behind the last one.
             pad_then(b, {0, 0, 0, 0, 0, 0, 2, 0});
         },
         "needs future frames"},
        {"conv_time_stride",
         [](Builder& b) {
             b.floats("w", {2, 2, 1, 1}, values(4, 1));
             // A time stride of 2 gives one output frame for two input frames, which breaks the
             // one in, one out step.
             set_ints(b.node("Conv", {"x", "w"}, {"y"}, "conv"), "strides", {2, 1});
         },
         "Conv node 'conv' cannot run one frame at a time: its output 'y' mixes the time axis"},
        {"conv_without_history",
         [](Builder& b) {
             // The kernel covers three frames but no Pad supplies the two before the first, so T
             // frames would give only T - 2.
             b.floats("w", {2, 2, 3, 1}, values(12, 1));
             b.node("Conv", {"x", "w"}, {"y"}, "conv");
         },
         "reaches further back"},
        {"conv_time_pads",
         [](Builder& b) {
             b.floats("w", {2, 2, 3, 1}, values(12, 1));
             // One frame of padding on each side keeps the length at T, yet output t would read
             // frames t - 1 to t + 1, the last of which has not arrived.
             set_ints(b.node("Conv", {"x", "w"}, {"y"}, "conv"), "pads", {1, 0, 1, 0});
         },
         "strides or pads along the time axis"},
        {"slice_time",
         [](Builder& b) {
             // Starting at 1 on axis 2 drops the first frame, so output and input frames no longer
             // line up.
             b.ints("s", {1}, {1}).ints("e", {1}, {1000}).ints("a", {1}, {2});
             b.node("Slice", {"x", "s", "e", "a"}, {"y"}, "slice");
         },
         "slices the time axis"},
        {"reverse_time",
         [](Builder& b) {
             // Start -1 with step -1 and the smallest end walks back through the whole axis, so
             // the first output frame would be the last input frame.
             b.ints("s", {1}, {-1})
                 .ints("e", {1}, {std::numeric_limits<std::int64_t>::min()})
                 .ints("a", {1}, {2})
                 .ints("st", {1}, {-1});
             b.node("Slice", {"x", "s", "e", "a", "st"}, {"y"}, "slice");
         },
         "slices the time axis"},
        {"concat_time",
         [](Builder& b) {
             // Joining x to itself on axis 2 gives 2S frames, and the second half could start only
             // after the first had ended.
             set_int(b.node("Concat", {"x", "x"}, {"y"}, "concat"), "axis", 2);
         },
         "Concat node 'concat' cannot run one frame at a time: its output 'y' mixes the time axis"},
        {"gather_time",
         [](Builder& b) {
             b.ints("i", {1}, {0});
             set_int(b.node("Gather", {"x", "i"}, {"y"}, "gather"), "axis", 2);
         },
         "gathers along the time axis"},
        {"reduce_time",
         [](Builder& b) {
             // The sum is complete only once the last frame is in.
             auto& n = b.node("ReduceSum", {"x"}, {"y"}, "sum");
             set_ints(n, "axes", {2});
         },
         "reduces the time axis"},
        {"matmul_over_time",
         [](Builder& b) {
             // xt is [1, 2, 4, S], so its product with x [1, 2, S, 4] is [1, 2, 4, 4] and S is the
             // summed dimension.
             set_ints(b.node("Transpose", {"x"}, {"xt"}), "perm", {0, 1, 3, 2});
             b.node("MatMul", {"xt", "x"}, {"y"}, "mm");
         },
         "MatMul node 'mm' cannot run one frame at a time: it sums over the time axis"},
        {"einsum_over_time",
         [](Builder& b) {
             b.floats("w", {4, 3}, values(12, 1));
             // The letter t is missing on the right of the arrow, so Einsum sums over it.
             set_string(b.node("Einsum", {"x", "w"}, {"y"}, "es"), "equation", "bctf,fk->bck");
         },
         "sums over the time axis"},
        {"reshape_merging_time",
         [](Builder& b) {
             // The result is [1, 8S]: all frames of channel 0 come before those of channel 1, so
             // one frame's values are no longer contiguous.
             b.ints("s", {2}, {1, -1});
             b.node("Reshape", {"x", "s"}, {"y"}, "flatten");
         },
         "mixes the time axis"},
    };
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, AtLoadWithTheReason) {
    const RefusedCase& c = GetParam();
    Builder b;
    b.input("x", {1, 2, -1, 4});
    c.build(b);
    b.output("y");
    auto m = Model::load(b.bytes(), {{{"x", {1, 2, kTime, 4}}}, {}, OutputReduction::None});
    // This has to stop the test, since the next line reads the error, which exists only when
    // loading failed.
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find(c.reason), std::string::npos) << m.error().message();
}

INSTANTIATE_TEST_SUITE_P(Graphs, Refused, ::testing::ValuesIn(refused()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Refused, AGruWhoseFinalStateIsUsed) {
    Builder b;
    b.input("x", {-1, 1, 2});
    // A GRU stacks its three gate matrices, so hidden size 2 gives 3 * 2 = 6 rows, with 2 columns
    // for the input in w and 2 for the hidden state in r.
    b.floats("w", {1, 6, 2}, values(12, 1)).floats("r", {1, 6, 2}, values(12, 2));
    set_int(b.node("GRU", {"x", "w", "r"}, {"seq", "last"}, "gru"), "hidden_size", 2);
    // The second GRU output is the state after the last frame. Adding it to each frame of seq
    // would need the end of the sequence at its first step.
    b.node("Add", {"seq", "last"}, {"y"});
    b.output("y");
    auto m = Model::load(b.bytes(), {{{"x", {kTime, 1, 2}}}, {}, OutputReduction::None});
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find("final hidden state"), std::string::npos) << m.error().message();
}

}  // namespace
}  // namespace onnx_stream::testing
