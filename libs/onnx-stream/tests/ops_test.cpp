// Each operator on small hand-made graphs, against direct formulas.
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "helpers.hpp"

namespace onnx_stream::testing {
namespace {

// Builds small graphs with Builder, loads them through load_ok and compares the result of
// run_whole with values computed in the test itself. Simple operators are checked by a formula in
// the loop; convolution, GRU and Einsum have plain reference loops that sum in double precision.
// Many tests then call stream_vs_whole on the same model and input, which ties the frame-by-frame
// path to the whole run already checked. Inputs and weights come from values() with a count and a
// seed, with different seeds keeping the operands of a test apart.
TEST(Elementwise, BroadcastsBothWaysAndAppliesActivations) {
    Builder b;
    b.input("x", {-1, 2, 1})
        .input("y", {-1, 1, 3})
        .floats("c", {3}, {1.f, -2.f, 0.5f})
        .floats("s", {}, {0.25f});
    // Each operand is stretched along the axis where it has size 1: {T, 2, 1} and {T, 1, 3} give
    // {T, 2, 3}.
    b.node("Add", {"x", "y"}, {"sum"});
    b.node("Mul", {"sum", "c"}, {"prod"});
    // The scalar stands on the left here, so broadcasting is also tried with the smaller operand
    // first.
    b.node("Add", {"s", "prod"}, {"shifted"});
    b.node("Relu", {"shifted"}, {"relu"});
    b.node("Sigmoid", {"shifted"}, {"sig"});
    b.node("Tanh", {"shifted"}, {"tanh"});
    b.output("relu").output("sig").output("tanh");
    Model m = load_ok(b, {{{"x", {kTime, 2, 1}}, {"y", {kTime, 1, 3}}}, {}, OutputReduction::None});
    const std::size_t T = 3;
    auto x = values(T * 2, 1), y = values(T * 3, 2);
    for (auto& v : x) v *= 6.f;  // reach the saturated ends of sigmoid and tanh
    const auto out = run_whole(m, {x, y}, T);
    ASSERT_EQ(out.size(), 3u);
    const float c[3] = {1.f, -2.f, 0.5f};
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
                // k is the row-major place in {T, 2, 3}, while x and y skip their axis of size 1.
                // For t = 1, i = 1, j = 2 the output is element 11, made from x[3] and y[5].
                const std::size_t k = (t * 2 + i) * 3 + j;
                const float v = 0.25f + (x[t * 2 + i] + y[t * 3 + j]) * c[j];
                // Compared exactly, since the expected value takes the same float steps in the
                // same order; the sigmoid and tanh below get a small tolerance.
                EXPECT_EQ(out[0][k], std::max(v, 0.f));
                EXPECT_NEAR(out[1][k], 1.f / (1.f + std::exp(-v)), 2e-7f);
                EXPECT_NEAR(out[2][k], std::tanh(v), 2e-7f);
            }
    EXPECT_LT(stream_vs_whole(m, {x, y}, T), 1e-6);
}

// Values that stay alive across later steps (and activations that could
// run in place but must not, because their input is read again) keep
// their own memory; a graph output that is also read later stays intact.
TEST(Planning, SharesMemoryOnlyBetweenValuesThatDoNotOverlap) {
    Builder b;
    b.input("x", {-1, 5});
    b.node("Sigmoid", {"x"}, {"a"});
    b.node("Relu", {"a"}, {"r"});  // a is read again below
    b.node("Tanh", {"r"}, {"t"});  // r is read again below
    b.node("Add", {"a", "t"}, {"d"});
    b.node("Mul", {"d", "r"}, {"e"});
    b.node("Relu", {"e"}, {"f"});  // may run in place: e is not read again
    b.node("Mul", {"f", "a"}, {"g"});
    // a and f are outputs that later nodes also read, so neither the Mul that makes g nor an
    // earlier step may reuse their memory.
    b.output("g").output("a").output("f");
    Model m = load_ok(b, {{{"x", {kTime, 5}}}, {}, OutputReduction::None});
    const std::size_t T = 3;
    auto x = values(T * 5, 24);
    for (auto& v : x) v *= 3.f;
    const auto out = run_whole(m, {x}, T);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t k = 0; k < T * 5; ++k) {
        const float a = 1.f / (1.f + std::exp(-x[k]));
        // A sigmoid is positive, so both Relus pass their input through and r equals a. Had Tanh
        // overwritten r, the product e = d * r would change. For x = 0: a = r = 0.5, d is about
        // 0.962, f about 0.481 and g about 0.241.
        const float r = std::max(a, 0.f);
        const float f = std::max((a + std::tanh(r)) * r, 0.f);
        EXPECT_NEAR(out[0][k], f * a, 1e-6f);
        EXPECT_NEAR(out[1][k], a, 1e-6f);
        EXPECT_NEAR(out[2][k], f, 1e-6f);
    }
    EXPECT_EQ(stream_vs_whole(m, {x}, T), 0.0);
}

// Direct convolution: every output element as the sum its definition gives.
std::vector<float> conv_reference(const std::vector<float>& x, const std::vector<float>& w,
                                  const std::vector<float>& bias, std::int64_t n, std::int64_t cin,
                                  std::int64_t h, std::int64_t wd, std::int64_t cout, std::int64_t kh,
                                  std::int64_t kw, std::int64_t group, std::int64_t sh, std::int64_t sw,
                                  std::int64_t dh, std::int64_t dw, std::int64_t pt, std::int64_t pl,
                                  std::int64_t pb, std::int64_t pr, std::int64_t& oh, std::int64_t& ow) {
    // (kh - 1) * dh + 1 is the reach of the dilated kernel, and the integer division drops a last
    // step that does not fit. For groups2_stride2_pad the width is (8 + 1 + 1 - 2 - 1) / 2 + 1 =
    // 4.
    oh = (h + pt + pb - (kh - 1) * dh - 1) / sh + 1;
    ow = (wd + pl + pr - (kw - 1) * dw - 1) / sw + 1;
    // group must divide both channel counts, or the channels left over would be indexed wrongly.
    const std::int64_t cin_g = cin / group, cout_g = cout / group;
    std::vector<float> y(static_cast<std::size_t>(n * cout * oh * ow));
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t co = 0; co < cout; ++co)
            for (std::int64_t i = 0; i < oh; ++i)
                for (std::int64_t j = 0; j < ow; ++j) {
                    double s = bias.empty() ? 0 : bias[static_cast<std::size_t>(co)];
                    // Output channels are split evenly among the groups, and each group sees only
                    // its own inputs. With 4 inputs, 6 outputs and 2 groups, output 4 belongs to
                    // group 1 and reads input channels 2 and 3.
                    const std::int64_t g = co / cout_g;
                    for (std::int64_t c = 0; c < cin_g; ++c)
                        for (std::int64_t a = 0; a < kh; ++a)
                            for (std::int64_t e = 0; e < kw; ++e) {
                                // Stride moves the window, dilation spreads its taps and the
                                // leading pad shifts it back. With pl = 1, the first tap of the
                                // first output falls on column -1.
                                const std::int64_t ih = i * sh - pt + a * dh, iw = j * sw - pl + e * dw;
                                // Places in the padding count as zeros, so leaving them out of the
                                // sum gives the same result.
                                if (ih < 0 || ih >= h || iw < 0 || iw >= wd) continue;
                                s += double(x[static_cast<std::size_t>(
                                         ((b * cin + g * cin_g + c) * h + ih) * wd + iw)]) *
                                     w[static_cast<std::size_t>(((co * cin_g + c) * kh + a) * kw + e)];
                            }
                    y[static_cast<std::size_t>(((b * cout + co) * oh + i) * ow + j)] = static_cast<float>(s);
                }
    return y;
}

struct ConvCase {
    const char* name;
    // The cases below are filled by position, so this order must not change. The pads follow the
    // ONNX order, both leading sides first and then both trailing ones.
    std::int64_t cin, cout, h, w, kh, kw, group, sh, sw, dh, dw, pt, pl, pb, pr;
    bool bias;
};

class Conv : public ::testing::TestWithParam<ConvCase> {};

// The time axis is the batch axis here, so every kernel shape, stride and
// padding is allowed on the two spatial axes.
TEST_P(Conv, MatchesTheDirectSum) {
    const ConvCase& c = GetParam();
    Builder b;
    b.input("x", {-1, c.cin, c.h, c.w});
    const auto w = values(static_cast<std::size_t>(c.cout * (c.cin / c.group) * c.kh * c.kw), 3);
    const auto bias = c.bias ? values(static_cast<std::size_t>(c.cout), 4) : std::vector<float>{};
    b.floats("w", {c.cout, c.cin / c.group, c.kh, c.kw}, w);
    if (c.bias) b.floats("b", {c.cout}, bias);
    // Without a bias the node has only two inputs, so the optional third input is tested both
    // present and absent.
    auto& n = c.bias ? b.node("Conv", {"x", "w", "b"}, {"y"}) : b.node("Conv", {"x", "w"}, {"y"});
    set_int(n, "group", c.group);
    set_ints(n, "kernel_shape", {c.kh, c.kw});
    set_ints(n, "strides", {c.sh, c.sw});
    set_ints(n, "dilations", {c.dh, c.dw});
    set_ints(n, "pads", {c.pt, c.pl, c.pb, c.pr});
    b.output("y");
    Model m = load_ok(b, {{{"x", {kTime, c.cin, c.h, c.w}}}, {}, OutputReduction::None});
    const std::int64_t T = 2;
    const auto x = values(static_cast<std::size_t>(T * c.cin * c.h * c.w), 5);
    std::int64_t oh = 0, ow = 0;
    const auto want = conv_reference(x, w, bias, T, c.cin, c.h, c.w, c.cout, c.kh, c.kw, c.group, c.sh, c.sw,
                                     c.dh, c.dw, c.pt, c.pl, c.pb, c.pr, oh, ow);
    // oh and ow are set by conv_reference, so this check has to come after that call. The batch
    // axis must still be reported as the time axis.
    EXPECT_EQ(m.outputs()[0].shape, (std::vector<std::int64_t>{kTime, c.cout, oh, ow}));
    const auto out = run_whole(m, {x}, T);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(max_rel_diff(out[0], want), 1e-5);
    EXPECT_LT(stream_vs_whole(m, {x}, T), 1e-6);
}

// The cases cover grouped, depthwise and pointwise kernels as well as plain ones.
// uneven_pads_stride3 has a different pad on each side, which would expose mixed-up sides; its 7 x
// 9 input gives 3 x 6. two_in_many_out has one input and 32 outputs in each group.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Conv,
    ::testing::Values(ConvCase{"k3x3_pad1", 2, 3, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true},
                      ConvCase{"groups2_stride2_pad", 4, 6, 3, 8, 1, 3, 2, 1, 2, 1, 1, 0, 1, 0, 1, false},
                      ConvCase{"depthwise_dilated", 3, 3, 5, 5, 2, 2, 3, 1, 1, 2, 2, 0, 0, 0, 0, true},
                      ConvCase{"pointwise", 5, 7, 2, 6, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true},
                      ConvCase{"uneven_pads_stride3", 2, 4, 7, 9, 3, 2, 2, 3, 2, 1, 1, 2, 0, 1, 3, true},
                      ConvCase{"two_in_many_out", 2, 64, 3, 12, 3, 3, 2, 1, 1, 1, 1, 0, 1, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvTranspose, UpsamplesWithOutputPadding) {
    // One channel, [1, 2] through kernel [1, 1, 1] with stride 2: the copies
    // land at 0..2 and 2..4 and overlap at 2; output_padding adds a sixth
    // place, and the pads cut one place from each end.
    Builder b;
    b.input("x", {-1, 1, 1, 2}).floats("w", {1, 1, 1, 3}, {1.f, 1.f, 1.f});
    auto& n = b.node("ConvTranspose", {"x", "w"}, {"y"});
    set_ints(n, "strides", {1, 2});
    set_ints(n, "pads", {0, 1, 0, 1});
    set_ints(n, "output_padding", {0, 1});
    b.output("y");
    Model m = load_ok(b, {{{"x", {kTime, 1, 1, 2}}}, {}, OutputReduction::None});
    const auto out = run_whole(m, {{1.f, 2.f}}, 1);
    ASSERT_EQ(out.size(), 1u);
    // Before cutting, the six places hold 1, 1, 3, 2, 2, 0; without the first and the last, 1, 3,
    // 2, 2 remain. Small whole numbers are exact in float, so no tolerance is needed.
    EXPECT_EQ(out[0], (std::vector<float>{1.f, 3.f, 2.f, 2.f}));
}

struct ConvTCase {
    const char* name;
    std::int64_t cin, cout, h, w, kh, kw, group, sh, sw, pt, pl, pb, pr, oph, opw;
};

// The fixture shares its name with the plain test above. They do not clash, because the
// parameterised suite is registered as Shapes/ConvTranspose.
class ConvTranspose : public ::testing::TestWithParam<ConvTCase> {};

TEST_P(ConvTranspose, MatchesTheScatteredSum) {
    const ConvTCase& c = GetParam();
    Builder b;
    b.input("x", {-1, c.cin, c.h, c.w});
    const std::int64_t cout_g = c.cout / c.group;
    // The weight has the input channels first and the outputs per group second, the reverse of the
    // order Conv uses.
    const auto w = values(static_cast<std::size_t>(c.cin * cout_g * c.kh * c.kw), 6);
    const auto bias = values(static_cast<std::size_t>(c.cout), 7);
    b.floats("w", {c.cin, cout_g, c.kh, c.kw}, w).floats("b", {c.cout}, bias);
    auto& n = b.node("ConvTranspose", {"x", "w", "b"}, {"y"});
    set_int(n, "group", c.group);
    set_ints(n, "strides", {c.sh, c.sw});
    set_ints(n, "pads", {c.pt, c.pl, c.pb, c.pr});
    set_ints(n, "output_padding", {c.oph, c.opw});
    b.output("y");
    Model m = load_ok(b, {{{"x", {kTime, c.cin, c.h, c.w}}}, {}, OutputReduction::None});
    const std::int64_t T = 2;
    const auto x = values(static_cast<std::size_t>(T * c.cin * c.h * c.w), 8);
    const std::int64_t oh = c.sh * (c.h - 1) + c.oph + c.kh - c.pt - c.pb;
    // Each input step moves sw places, the last copy adds the kernel width, and the pads cut the
    // ends. For depthwise_freq_upsample this is 2 * 7 + 1 + 3 - 1 - 1 = 16, twice the 8 input
    // columns.
    const std::int64_t ow = c.sw * (c.w - 1) + c.opw + c.kw - c.pl - c.pr;
    std::vector<double> want(static_cast<std::size_t>(T * c.cout * oh * ow));
    // The bias is written once per output element before the scatter, because overlapping copies
    // may add to the same element several times.
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t co = 0; co < c.cout; ++co)
            for (std::int64_t i = 0; i < oh * ow; ++i)
                want[static_cast<std::size_t>((t * c.cout + co) * oh * ow + i)] =
                    bias[static_cast<std::size_t>(co)];
    const std::int64_t cin_g = c.cin / c.group;
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t ci = 0; ci < c.cin; ++ci)
            for (std::int64_t ih = 0; ih < c.h; ++ih)
                for (std::int64_t iw = 0; iw < c.w; ++iw)
                    for (std::int64_t cg = 0; cg < cout_g; ++cg)
                        for (std::int64_t a = 0; a < c.kh; ++a)
                            for (std::int64_t e = 0; e < c.kw; ++e) {
                                // Runs the opposite way to the convolution above: each input value
                                // is spread over the outputs it reaches, and places cut off by the
                                // pads are dropped.
                                const std::int64_t y = ih * c.sh - c.pt + a, z = iw * c.sw - c.pl + e;
                                if (y < 0 || y >= oh || z < 0 || z >= ow) continue;
                                // Input channel ci feeds only the outputs of its own group. In
                                // groups2_stride2, with 4 inputs and 2 outputs, channel 3 is in
                                // group 1 and writes to output 1.
                                const std::int64_t co = (ci / cin_g) * cout_g + cg;
                                want[static_cast<std::size_t>(((t * c.cout + co) * oh + y) * ow + z)] +=
                                    double(x[static_cast<std::size_t>(((t * c.cin + ci) * c.h + ih) * c.w +
                                                                      iw)]) *
                                    w[static_cast<std::size_t>(((ci * cout_g + cg) * c.kh + a) * c.kw + e)];
                            }
    EXPECT_EQ(m.outputs()[0].shape, (std::vector<std::int64_t>{kTime, c.cout, oh, ow}));
    const auto out = run_whole(m, {x}, T);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(max_rel_diff(out[0], std::vector<float>(want.begin(), want.end())), 1e-5);
}

// dense_pads pads the left side but not the right, so a swap of the two would shift the result;
// its 2 x 4 input gives 2 x 9.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvTranspose,
    ::testing::Values(ConvTCase{"depthwise_freq_upsample", 4, 4, 1, 8, 1, 3, 4, 1, 2, 0, 1, 0, 1, 0, 1},
                      ConvTCase{"groups2_stride2", 4, 2, 3, 3, 2, 3, 2, 2, 2, 0, 0, 0, 0, 1, 1},
                      ConvTCase{"dense_pads", 3, 5, 2, 4, 3, 3, 1, 1, 2, 1, 1, 1, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// GRU as ONNX defines it (gates z, r, h), computed in double precision.
std::vector<float> gru_reference(const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>& r, const std::vector<float>& bias,
                                 std::vector<float> h, std::size_t T, std::size_t I, std::size_t H,
                                 bool lbr) {
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    std::vector<float> y;
    for (std::size_t t = 0; t < T; ++t) {
        std::vector<double> z(H), rg(H), nh(H);
        // The weights of the three gates are stacked in the order z, r, h, so row gate * H + k
        // belongs to unit k of that gate. The bias holds 3 * H input terms followed by 3 * H
        // recurrent ones, which rh reads.
        auto wx = [&](std::size_t gate, std::size_t k) {
            double s = bias[gate * H + k];
            for (std::size_t i = 0; i < I; ++i) s += double(w[(gate * H + k) * I + i]) * x[t * I + i];
            return s;
        };
        auto rh = [&](std::size_t gate, std::size_t k, const std::vector<double>& v) {
            double s = bias[3 * H + gate * H + k];
            for (std::size_t i = 0; i < H; ++i) s += double(r[(gate * H + k) * H + i]) * v[i];
            return s;
        };
        // The state of the previous frame is copied out, because h is overwritten unit by unit
        // below while all units must see the old values.
        std::vector<double> hd(h.begin(), h.end());
        for (std::size_t k = 0; k < H; ++k) {
            z[k] = sig(wx(0, k) + rh(0, k, hd));
            rg[k] = sig(wx(1, k) + rh(1, k, hd));
        }
        std::vector<double> rh_prod(H);
        // Used only when lbr is false: the reset gate then scales the state before the recurrent
        // matrix. With lbr it scales the finished product instead, recurrent bias included, so the
        // two forms give different results.
        for (std::size_t k = 0; k < H; ++k) rh_prod[k] = rg[k] * hd[k];
        for (std::size_t k = 0; k < H; ++k)
            nh[k] = std::tanh(lbr ? wx(2, k) + rg[k] * rh(2, k, hd) : wx(2, k) + rh(2, k, rh_prod));
        for (std::size_t k = 0; k < H; ++k) {
            // z is the share of the old state that is kept: z = 0.25, nh = 0.8 and hd = 0.4 give
            // 0.75 * 0.8 + 0.25 * 0.4 = 0.7. The state is rounded to float after each frame,
            // before the next one reads it.
            h[k] = static_cast<float>((1 - z[k]) * nh[k] + z[k] * hd[k]);
            y.push_back(h[k]);
        }
    }
    return y;
}

class Gru : public ::testing::TestWithParam<bool> {};

TEST_P(Gru, FollowsTheGateEquationsAndStreams) {
    const bool lbr = GetParam();
    const std::size_t T = 6, I = 5, H = 10;  // H = 10 leaves vector tails in every gate
    Builder b;
    b.input("x", {-1, 1, static_cast<std::int64_t>(I)});
    auto w = values(3 * H * I, 9), r = values(3 * H * H, 10), bias = values(6 * H, 11), h0 = values(H, 12);
    for (auto& v : w) v *= 1.5f;
    b.floats("w", {1, static_cast<std::int64_t>(3 * H), static_cast<std::int64_t>(I)}, w);
    b.floats("r", {1, static_cast<std::int64_t>(3 * H), static_cast<std::int64_t>(H)}, r);
    b.floats("b", {1, static_cast<std::int64_t>(6 * H)}, bias);
    b.floats("h0", {1, 1, static_cast<std::int64_t>(H)}, h0);
    // GRU inputs go by position and the initial state is the sixth, so the slot before it has to
    // be present too.
    auto& n = b.node("GRU", {"x", "w", "r", "b", "", "h0"}, {"y", ""});
    set_int(n, "hidden_size", static_cast<std::int64_t>(H));
    set_int(n, "linear_before_reset", lbr ? 1 : 0);
    b.output("y");
    Model m = load_ok(b, {{{"x", {kTime, 1, static_cast<std::int64_t>(I)}}}, {}, OutputReduction::None});
    auto x = values(T * I, 13);
    for (auto& v : x) v *= 2.f;
    const auto out = run_whole(m, {x}, T);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(max_rel_diff(out[0], gru_reference(x, w, r, bias, h0, T, I, H, lbr)), 1e-5);
    // The stream has to start from h0 and carry the hidden state from frame to frame; a lost or
    // reset state would show from the second frame on.
    EXPECT_LT(stream_vs_whole(m, {x}, T), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Reset, Gru, ::testing::Bool(), [](const auto& info) {
    return info.param ? "linear_before_reset" : "reset_before_linear";
});

// A naive Einsum over every combination of letters.
std::vector<float> einsum_reference(const std::string& eq, const std::vector<float>& a,
                                    const std::vector<std::int64_t>& as, const std::vector<float>& b,
                                    const std::vector<std::int64_t>& bs) {
    const auto arrow = eq.find("->");
    // Splits "ta,tb->to" at the comma and the arrow, so the equation must name two operands; the
    // caller adds a second one where there is none.
    const std::string ta = eq.substr(0, eq.find(',')),
                      tb = eq.substr(eq.find(',') + 1, arrow - eq.find(',') - 1), to = eq.substr(arrow + 2);
    std::string letters;
    std::map<char, std::int64_t> size;
    for (std::size_t k = 0; k < ta.size(); ++k) size[ta[k]] = as[k];
    for (std::size_t k = 0; k < tb.size(); ++k) size[tb[k]] = bs[k];
    // The map holds each letter once, even when both operands use it, so letters lists every index
    // of the loop below exactly once.
    for (auto& [c, s] : size) letters += c;
    std::int64_t out_n = 1;
    for (char c : to) out_n *= size[c];
    std::vector<double> out(static_cast<std::size_t>(out_n), 0);
    std::map<char, std::int64_t> idx;
    for (char c : letters) idx[c] = 0;
    // Row-major offset of the current indices in a term. With "tij" sized 3, 3, 4 and indices 1,
    // 2, 3 it is (1 * 3 + 2) * 4 + 3 = 23.
    auto flat = [&](const std::string& term) {
        std::int64_t f = 0;
        for (char c : term) f = f * size[c] + idx[c];
        return static_cast<std::size_t>(f);
    };
    while (true) {
        // A letter missing from the output does not affect flat(to), so all its values add into
        // the same element; that is the summation.
        out[flat(to)] += double(a[flat(ta)]) * b[flat(tb)];
        std::size_t k = letters.size();
        while (k > 0) {
            --k;
            // Counts like an odometer with the last letter fastest. A letter that reaches its size
            // goes back to 0 and carries to the one before; when the first letter wraps, every
            // combination has been visited.
            if (++idx[letters[k]] < size[letters[k]]) break;
            idx[letters[k]] = 0;
            if (k == 0) return std::vector<float>(out.begin(), out.end());
        }
    }
}

struct EinsumCase {
    const char* name;
    const char* equation;
    std::vector<std::int64_t> a_shape;  // -1: the time axis
    std::vector<std::int64_t> b_shape;  // empty: a single operand
    // True feeds b as a second graph input, false stores it in the graph as a constant; a
    // single-operand case leaves it false.
    bool b_is_input;
};

class Einsum : public ::testing::TestWithParam<EinsumCase> {};

TEST_P(Einsum, MatchesTheNaiveSum) {
    const EinsumCase& c = GetParam();
    const std::int64_t T = 3;
    // Takes the shape by value, so the -1 stays in the case itself, where the graph input and the
    // spec still need it.
    auto concrete = [&](std::vector<std::int64_t> s) {
        for (auto& d : s)
            if (d < 0) d = T;
        return s;
    };
    auto count = [](const std::vector<std::int64_t>& s) {
        std::size_t n = 1;
        for (auto d : s) n *= static_cast<std::size_t>(d);
        return n;
    };
    const bool unary = c.b_shape.empty();
    const auto as = concrete(c.a_shape), bs = unary ? std::vector<std::int64_t>{1} : concrete(c.b_shape);
    const auto a = values(count(as), 14), bv = unary ? std::vector<float>{1.f} : values(count(bs), 15);
    Builder b;
    auto add_input = [&](const std::string& name, const std::vector<std::int64_t>& s) {
        // The dimensions are written out as a list for each rank. The default branch reads four
        // entries, so a case needs a shape of two to four axes.
        switch (s.size()) {
            case 2:
                b.input(name, {s[0], s[1]});
                break;
            case 3:
                b.input(name, {s[0], s[1], s[2]});
                break;
            default:
                b.input(name, {s[0], s[1], s[2], s[3]});
                break;
        }
    };
    add_input("a", c.a_shape);
    if (!unary && c.b_is_input) add_input("b", c.b_shape);
    // Constants of rank 2 and 3 are covered by these two lines; a weight of another rank would
    // need one more.
    if (!unary && !c.b_is_input && bs.size() == 2) b.floats("b", {bs[0], bs[1]}, bv);
    if (!unary && !c.b_is_input && bs.size() == 3) b.floats("b", {bs[0], bs[1], bs[2]}, bv);
    if (unary)
        set_string(b.node("Einsum", {"a"}, {"y"}), "equation", c.equation);
    else
        set_string(b.node("Einsum", {"a", "b"}, {"y"}), "equation", c.equation);
    b.output("y");
    GraphSpec spec{{{"a", c.a_shape}}, {}, OutputReduction::None};
    // The spec lists b only when it is fed from outside, in the same order as the data in the
    // vector below.
    if (c.b_is_input) spec.inputs.push_back({"b", c.b_shape});
    Model m = load_ok(b, spec);
    std::vector<std::vector<float>> in{a};
    if (c.b_is_input) in.push_back(bv);
    const auto out = run_whole(m, in, T);
    ASSERT_EQ(out.size(), 1u);
    // One operand is checked as the product with a one-element "1" operand.
    std::string eq = c.equation;
    // "tij->jt" becomes "tij,z->jt", where z has size 1 and value 1 and so leaves the sum
    // unchanged. No single-operand equation may use z itself.
    if (unary) eq.insert(eq.find("->"), ",z");
    EXPECT_LT(max_rel_diff(out[0], einsum_reference(eq, a, as, bv, bs)), 1e-5);
    EXPECT_LT(stream_vs_whole(m, in, T), 1e-6);
}

// In grouped_linear each of the 4 groups has its own 6 x 5 matrix. outer_product has time in both
// operands, and the single-operand case sums over i and puts time last, so streaming is also tried
// on an output whose time axis is not the first.
INSTANTIATE_TEST_SUITE_P(
    Equations, Einsum,
    ::testing::Values(EinsumCase{"grouped_linear", "btgi,gih->btgh", {1, -1, 4, 6}, {4, 6, 5}, false},
                      EinsumCase{"linear", "bti,ih->bth", {2, -1, 7}, {7, 3}, false},
                      EinsumCase{"transposed_weight", "tij,kj->tik", {-1, 3, 4}, {5, 4}, false},
                      EinsumCase{"output_reordered", "tgi,gih->thg", {-1, 2, 3}, {2, 3, 4}, false},
                      EinsumCase{"outer_product", "ti,tj->tij", {-1, 3}, {-1, 4}, true},
                      EinsumCase{"one_operand_sum_and_transpose", "tij->jt", {-1, 3, 4}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MatMul, BroadcastsBatchesAndHandlesNarrowWeights) {
    Builder b;
    b.input("a", {2, -1, 3}).floats("w", {3, 9}, values(27, 16)).floats("v", {3, 1}, values(3, 17));
    b.node("MatMul", {"a", "w"}, {"wide"});
    b.node("MatMul", {"a", "v"}, {"narrow"});
    b.output("wide").output("narrow");
    Model m = load_ok(b, {{{"a", {2, kTime, 3}}}, {}, OutputReduction::None});
    const std::size_t T = 4;
    // The same seeds as in the graph above rebuild the same weights; the two places have to change
    // together.
    const auto a = values(2 * T * 3, 18), w = values(27, 16), v = values(3, 17);
    const auto out = run_whole(m, {a}, T);
    ASSERT_EQ(out.size(), 2u);
    std::vector<float> wide, narrow;
    // The batch axis and the frames lie one after the other in memory, so both count as 2 * T
    // independent rows against the same weight.
    for (std::size_t row = 0; row < 2 * T; ++row) {
        for (std::size_t j = 0; j < 9; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < 3; ++k) s += double(a[row * 3 + k]) * w[k * 9 + j];
            wide.push_back(static_cast<float>(s));
        }
        double s = 0;
        for (std::size_t k = 0; k < 3; ++k) s += double(a[row * 3 + k]) * v[k];
        narrow.push_back(static_cast<float>(s));
    }
    EXPECT_LT(max_rel_diff(out[0], wide), 1e-6);
    EXPECT_LT(max_rel_diff(out[1], narrow), 1e-6);
    EXPECT_LT(stream_vs_whole(m, {a}, T), 1e-6);
}

// x[t][i][j] = 100 t + 10 i + j, through each data-moving operator.
TEST(Structural, MovesEveryElementWhereTheOperatorSays) {
    Builder b;
    b.input("x", {-1, 2, 3});
    b.ints("perm_axes", {1}, {2})
        .ints("neg_start", {1}, {-1})
        .ints("far_end", {1}, {std::numeric_limits<std::int64_t>::min()});
    b.ints("neg_step", {1}, {-1})
        .ints("one", {1}, {1})
        .ints("big", {1}, {std::numeric_limits<std::int64_t>::max()});
    b.ints("axis1", {1}, {1})
        .ints("gidx", {2}, {-1, 0})
        .ints("pads", {6}, {0, 0, 1, 0, 0, 2})
        .floats("seven", {}, {7.f});
    b.ints("flat", {2}, {0, -1});
    set_ints(b.node("Transpose", {"x"}, {"tr"}), "perm", {0, 2, 1});
    // Start -1 is the last column and the huge negative end is clamped to just before column 0, so
    // step -1 yields 2, 1, 0. An end of -1 would mean the last column again and select nothing.
    b.node("Slice", {"x", "neg_start", "far_end", "perm_axes", "neg_step"}, {"rev"});
    // No step is given, so it defaults to 1, and the huge end is clamped to the axis size; from
    // index 1 on, only the second row is left.
    b.node("Slice", {"x", "one", "big", "axis1"}, {"row1"});
    // Negative indices count from the end, so {-1, 0} picks column 2 and then column 0.
    set_int(b.node("Gather", {"x", "gidx"}, {"gath"}), "axis", 2);
    set_int(b.node("Concat", {"x", "rev"}, {"cat"}), "axis", 2);
    // The pads list the leading amounts of all three axes and then the trailing ones: one place
    // before and two after on the last axis, making 3 columns into 6.
    b.node("Pad", {"x", "pads", "seven"}, {"pad"});
    // 0 keeps the frame axis as it is and -1 takes what remains, 2 * 3 = 6.
    b.node("Reshape", {"x", "flat"}, {"flat6"});
    set_ints(b.node("Unsqueeze", {"flat6"}, {"unsq"}), "axes", {1});
    set_ints(b.node("Squeeze", {"unsq"}, {"sq"}), "axes", {1});
    // This order fixes the meaning of the indices 0 to 6 in out and want.
    for (const char* o : {"tr", "rev", "row1", "gath", "cat", "pad", "sq"}) b.output(o);
    Model m = load_ok(b, {{{"x", {kTime, 2, 3}}}, {}, OutputReduction::None});
    const std::size_t T = 2;
    std::vector<float> x;
    auto X = [](std::size_t t, std::size_t i, std::size_t j) { return float(100 * t + 10 * i + j); };
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) x.push_back(X(t, i, j));
    const auto out = run_whole(m, {x}, T);
    ASSERT_EQ(out.size(), 7u);
    std::vector<std::vector<float>> want(7);
    for (std::size_t t = 0; t < T; ++t) {
        // Columns are the outer loop, as the transposed rows are the old columns: frame 0 gives 0,
        // 10, 1, 11, 2, 12.
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t i = 0; i < 2; ++i) want[0].push_back(X(t, i, j));
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) want[1].push_back(X(t, i, 2 - j));
        for (std::size_t j = 0; j < 3; ++j) want[2].push_back(X(t, 1, j));
        for (std::size_t i = 0; i < 2; ++i) {
            want[3].push_back(X(t, i, 2));
            want[3].push_back(X(t, i, 0));
        }
        // Joining on the last axis alternates between the operands row by row: row 0 of frame 0 is
        // 0, 1, 2, 2, 1, 0.
        for (std::size_t i = 0; i < 2; ++i) {
            for (std::size_t j = 0; j < 3; ++j) want[4].push_back(X(t, i, j));
            for (std::size_t j = 0; j < 3; ++j) want[4].push_back(X(t, i, 2 - j));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            want[5].push_back(7.f);
            for (std::size_t j = 0; j < 3; ++j) want[5].push_back(X(t, i, j));
            want[5].push_back(7.f);
            want[5].push_back(7.f);
        }
    }
    // Reshape, Unsqueeze and Squeeze change only the shape, so the data must come out in its
    // original order.
    want[6] = x;
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(out[k], want[k]) << "output " << k;
    EXPECT_EQ(m.outputs()[5].shape, (std::vector<std::int64_t>{kTime, 2, 6}));
    EXPECT_EQ(m.outputs()[6].shape, (std::vector<std::int64_t>{kTime, 6}));
    EXPECT_EQ(stream_vs_whole(m, {x}, T), 0.0);
}

// The shape arithmetic an exporter writes around a reshape (Shape, Gather,
// Unsqueeze, Concat, Cast, ConstantOfShape) folds away at load time and
// still follows the number of frames.
TEST(Folding, ComputesReshapeTargetsFromShapes) {
    Builder b;
    b.input("x", {1, -1, 4, 2});
    b.ints("i0", {}, {0}).ints("i1", {}, {1}).ints("minus1", {1}, {-1}).ints("two", {1}, {2});
    b.node("Shape", {"x"}, {"shape"});
    b.node("Gather", {"shape", "i0"}, {"d0"});
    b.node("Gather", {"shape", "i1"}, {"d1"});
    // Gather with a scalar index drops the axis, so each size has to become a one-element list
    // again before Concat can join them.
    set_ints(b.node("Unsqueeze", {"d0"}, {"u0"}), "axes", {0});
    set_ints(b.node("Unsqueeze", {"d1"}, {"u1"}), "axes", {0});
    // The target is [1, frames, -1]; the -1 becomes 4 * 2 = 8, which the output shape below
    // confirms.
    set_int(b.node("Concat", {"u0", "u1", "minus1"}, {"target"}), "axis", 0);
    b.node("Reshape", {"x", "target"}, {"flat"});
    // A zero tensor shaped [1, frames, 8] built from the same shape, added on.
    set_int(b.node("Concat", {"u0", "u1", "two"}, {"zshape0"}), "axis", 0);
    b.node("Mul", {"zshape0", "two"}, {"zshape1"});  // [2, 2S, 4]: only the last entry is used
    b.ints("s2", {1}, {2}).ints("e3", {1}, {3}).ints("ax0", {1}, {0});
    // Takes entry 2 up to but not including 3, leaving [4]; doubled once more it gives the 8 for
    // the zero tensor's last axis.
    b.node("Slice", {"zshape1", "s2", "e3", "ax0"}, {"last"});
    b.node("Mul", {"last", "two"}, {"eight"});
    set_int(b.node("Concat", {"u0", "u1", "eight"}, {"zshape"}), "axis", 0);
    set_int(b.node("Cast", {"zshape"}, {"zshape64"}), "to", 7);
    b.node("ConstantOfShape", {"zshape64"}, {"zeros"});
    b.node("Add", {"flat", "zeros"}, {"y"});
    b.output("y");
    Model m = load_ok(b, {{{"x", {1, kTime, 4, 2}}}, {}, OutputReduction::None});
    EXPECT_EQ(m.outputs()[0].shape, (std::vector<std::int64_t>{1, kTime, 8}));
    // Five frames are chosen only here, after loading, so a frame count fixed at load time could
    // not give the right shapes.
    const auto x = values(5 * 8, 19);
    const auto out = run_whole(m, {x}, 5);
    ASSERT_EQ(out.size(), 1u);
    // The reshape keeps the order and adding zeros keeps the values, so the output must equal the
    // input exactly.
    EXPECT_EQ(out[0], x);
    EXPECT_EQ(stream_vs_whole(m, {x}, 5), 0.0);
}

}  // namespace
}  // namespace onnx_stream::testing
