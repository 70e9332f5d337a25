// Loading failures come back as errors with texts that say what is wrong,
// and damaged graph bytes never crash the loader or a run.
#include <functional>

#include "helpers.hpp"

namespace onnx_stream::testing {
namespace {

// `bytes` is a function, so each graph is built when its test runs and not while the cases are
// being listed.
struct ErrorCase {
    const char* name;
    std::function<std::vector<std::byte>()> bytes;
    GraphSpec spec;
    const char* text;  // the message contains it
};

// Matches the input of relu_graph: one time axis between two fixed sizes. The empty second list
// asks for no output by name.
GraphSpec x_spec() { return {{{"x", {1, kTime, 3}}}, {}, OutputReduction::None}; }

// A valid graph; the cases that use it go wrong only through the spec they pair it with.
std::vector<std::byte> relu_graph() {
    Builder b;
    b.input("x", {1, -1, 3});
    b.node("Relu", {"x"}, {"y"});
    b.output("y");
    return b.bytes();
}

// Each case breaks one thing and keeps the rest valid, so that the expected message is the one
// reached. Messages that show a shape must write the time axis as S and not as a number.
std::vector<ErrorCase> error_cases() {
    return {
        {"empty", [] { return std::vector<std::byte>{}; }, x_spec(),
         "the graph bytes are empty, not an ONNX model"},
        {"text",
         [] {
             const std::string s = "definitely not a model";
             std::vector<std::byte> b(s.size());
             std::memcpy(b.data(), s.data(), s.size());
             return b;
         },
         x_spec(), "the bytes are not an ONNX model"},
        {"unsupported_operator",
         [] {
             Builder b;
             b.input("x", {1, -1, 3});
             b.node("Softmax", {"x"}, {"y"}, "soft");
             b.output("y");
             return b.bytes();
         },
         x_spec(), "unsupported operator Softmax (node 'soft')"},
        {"names_are_escaped",
         [] {
             // A line break, a quote and a control character in names must come out escaped, so
             // that a graph cannot break up the message it appears in.
             Builder b;
             b.input("x", {1, -1, 3});
             b.node("Soft\nmax", {"x"}, {"y"}, "line\none's\x1b");
             b.output("y");
             return b.bytes();
         },
         x_spec(), "unsupported operator Soft\\nmax (node 'line\\none\\'s\\u001b')"},
        {"shape_mismatch",
         [] {
             // The last axes are compared first when broadcasting: 3 against 4 fails, as neither
             // is 1.
             Builder b;
             b.input("x", {1, -1, 3}).floats("c", {4}, {1, 2, 3, 4});
             b.node("Add", {"x", "c"}, {"y"}, "add");
             b.output("y");
             return b.bytes();
         },
         x_spec(), "Add node 'add': shapes [1, S, 3] and [4] do not broadcast"},
        {"conv_weight_mismatch",
         [] {
             // The weight has 2 input channels per group, while the input offers 3 in a single
             // group. Its 4 * 2 * 1 * 1 elements match the 8 values given, so only the channels
             // are wrong.
             Builder b;
             b.input("x", {1, 3, -1, 8}).floats("w", {4, 2, 1, 1}, values(8, 1));
             b.node("Conv", {"x", "w"}, {"y"}, "conv");
             b.output("y");
             return b.bytes();
         },
         GraphSpec{{{"x", {1, 3, kTime, 8}}}, {}, OutputReduction::None},
         "Conv node 'conv': weight [4, 2, 1, 1] does not fit input [1, 3, S, 8] with 1 groups"},
        {"missing_input_name", relu_graph, GraphSpec{{{"feat", {1, kTime, 3}}}, {}, OutputReduction::None},
         "the graph has no input named 'feat'"},
        {"undeclared_input", relu_graph, GraphSpec{{}, {}, OutputReduction::None},
         "graph input 'x' is not declared"},
        {"missing_output_name", relu_graph,
         GraphSpec{{{"x", {1, kTime, 3}}}, {"mask"}, OutputReduction::None},
         "the graph has no output named 'mask'"},
        {"declared_shape_differs", relu_graph, GraphSpec{{{"x", {1, kTime, 4}}}, {}, OutputReduction::None},
         "input 'x' is declared as [1, S, 4] but the graph has [1, S, 3]"},
        {"no_time_axis", relu_graph, GraphSpec{{{"x", {1, 5, 3}}}, {}, OutputReduction::None},
         "input 'x' must be declared with exactly one time axis"},
        {"value_used_before_computed",
         [] {
             // Both names exist in the graph and only the order of the nodes is wrong, so this
             // checks that nodes must arrive in the order they can be computed.
             Builder b;
             b.input("x", {1, -1, 3});
             b.node("Relu", {"later"}, {"y"}, "first");
             b.node("Relu", {"x"}, {"later"}, "second");
             b.output("y");
             return b.bytes();
         },
         x_spec(), "Relu node 'first': uses 'later' before it is computed"},
        {"runtime_weights",
         [] {
             // The input serves as its own weight. It has the rank a weight needs, but its values
             // are not known while loading.
             Builder b;
             b.input("x", {1, 1, -1, 3});
             b.node("Conv", {"x", "x"}, {"y"}, "conv");
             b.output("y");
             return b.bytes();
         },
         GraphSpec{{{"x", {1, 1, kTime, 3}}}, {}, OutputReduction::None},
         "weights computed at run time are not supported"},
        {"unsupported_pad_mode",
         [] {
             // The pads are well formed, one entry on each side of the last axis, and leave the
             // time axis alone, so only the mode can be refused.
             Builder b;
             b.input("x", {1, -1, 3}).ints("p", {6}, {0, 0, 1, 0, 0, 1});
             set_string(b.node("Pad", {"x", "p"}, {"y"}, "pad"), "mode", "reflect");
             b.output("y");
             return b.bytes();
         },
         x_spec(), "Pad node 'pad': mode reflect is not supported"},
    };
}

class LoadError : public ::testing::TestWithParam<ErrorCase> {};

// Looks for a part of the message, so a case may leave out the node's label, as runtime_weights
// does.
TEST_P(LoadError, SaysWhatIsWrong) {
    const ErrorCase& c = GetParam();
    auto m = Model::load(c.bytes(), c.spec);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find(c.text), std::string::npos) << m.error().message();
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoadError, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunError, AWholeSequenceWithWrongInputsIsRefused) {
    auto m = Model::load(relu_graph(), x_spec());
    ASSERT_TRUE(m.has_value());
    // Six values are two frames of shape [1, 3]. The spans below view this vector, so it has to
    // outlive them.
    const std::vector<float> six(6, 1.f);
    const std::vector<std::span<const float>> one{six}, none{};
    auto no_frames = m->run_sequence(one, 0);
    ASSERT_FALSE(no_frames.has_value());
    EXPECT_EQ(no_frames.error().message(), "a sequence needs at least one frame");
    auto wrong_count = m->run_sequence(none, 2);
    ASSERT_FALSE(wrong_count.has_value());
    EXPECT_EQ(wrong_count.error().message(), "0 inputs given, the graph takes 1");
    // Three frames of 3 values need 9, but only 6 are there.
    auto wrong_size = m->run_sequence(one, 3);
    ASSERT_FALSE(wrong_size.has_value());
    EXPECT_EQ(wrong_size.error().message(), "input 'x' holds 6 values, 3 frames need 9");
    // The same model still runs after the refused calls, and the same input is accepted with the
    // matching frame count.
    EXPECT_TRUE(m->run_sequence(one, 2).has_value());
}

// A damaged graph either fails to load or loads and runs; nothing crashes
// (this also runs under the address sanitizer).
void load_and_run_if_possible(const std::vector<std::byte>& bytes) {
    auto m = Model::load(bytes, encoder_spec());
    if (!m) {
        // A refusal without a text would be of no help to the caller, so it counts as a failure
        // too.
        EXPECT_FALSE(m.error().message().empty());
        return;
    }
    // From here on the bytes were accepted, so opening a stream and running a frame must both
    // succeed, whatever the values computed.
    auto s = m->stream();
    ASSERT_TRUE(s.has_value());
    for (std::size_t k = 0; k < s->input_count(); ++k)
        for (float& v : s->input(k)) v = 0.5f;
    EXPECT_TRUE(s->run().has_value());
    // Two frames for each of the encoder's two inputs: 32 values per frame for the first and 2 *
    // 96 for the second.
    std::vector<std::vector<float>> in{std::vector<float>(2 * 32, 0.1f),
                                       std::vector<float>(2 * 2 * 96, 0.1f)};
    std::vector<std::span<const float>> spans(in.begin(), in.end());
    (void)m->run_sequence(spans, 2);
}

// Read once and shared by the tests below, which damage copies and leave this one as it is.
const std::vector<std::byte>& tiny_encoder() {
    static const auto bytes = read_bytes(std::filesystem::path(VLMX_MODELS_DIR) / "test/dfn3-tiny/enc.onnx");
    return bytes;
}

TEST(DamagedBytes, TruncatedGraphsGiveErrors) {
    const auto& whole = tiny_encoder();
    // The fixed cuts below reach up to 295 bytes and need a file longer than that.
    ASSERT_GT(whole.size(), 1000u);
    std::vector<std::size_t> cuts;
    // Every seventh length near the front, where a cut falls into the graph's structure, then 39
    // even steps through the file. The last is 39/40 of the size, so the complete graph is not
    // among them.
    for (std::size_t k = 1; k < 300; k += 7) cuts.push_back(k);
    for (std::size_t k = 1; k < 40; ++k) cuts.push_back(whole.size() * k / 40);
    for (std::size_t cut : cuts) {
        // Adds the length of the cut to any failure message, so the case can be repeated.
        SCOPED_TRACE(cut);
        load_and_run_if_possible(
            std::vector<std::byte>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
}

TEST(DamagedBytes, CorruptedGraphsNeverCrash) {
    const auto& whole = tiny_encoder();
    // A fixed seed gives the same damage on every run, so a failure can be reproduced.
    std::uint32_t seed = 12345;
    for (int k = 0; k < 120; ++k) {
        // A fresh copy each round keeps the damage to a single byte.
        auto bytes = whole;
        // Damage concentrates on the structure near the front (nodes and
        // attributes) as well as anywhere in the weights.
        seed = seed * 1664525u + 1013904223u;
        // Even rounds stay within the first 4096 bytes, odd rounds may hit any byte.
        const std::size_t span = k % 2 ? bytes.size() : std::min<std::size_t>(bytes.size(), 4096);
        // The low bits of this kind of generator repeat after short periods, so position and value
        // are both taken from higher ones.
        const std::size_t at = (seed >> 8) % span;
        bytes[at] = static_cast<std::byte>((seed >> 3) & 0xff);
        SCOPED_TRACE(at);
        load_and_run_if_possible(bytes);
    }
}

}  // namespace
}  // namespace onnx_stream::testing
