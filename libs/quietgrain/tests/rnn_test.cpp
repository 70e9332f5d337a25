/*
 * Checks how the network's weight table is parsed and how the network computes from it. The table
 * tests copy the built-in bytes, damage them in one place and expect a refusal, with the exact
 * message where one is given. The network tests parse a table into a model, build a state on it
 * and call compute frame by frame, the recurrent layers keeping their values between calls. A
 * model points into the bytes it was parsed from, so those bytes must outlive it.
 */
#include "quietgrain/rnn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using quietgrain::rnn::Activation;
using quietgrain::rnn::RnnModel;
using quietgrain::rnn::RnnState;

std::vector<std::uint8_t> builtin_copy() {
    const auto b = quietgrain::rnn::builtin_weights();
    return {b.begin(), b.end()};
}

// Byte offsets of the six layer headers in a table with the built-in sizes.
constexpr std::size_t HEADER_OFFSETS[6] = {0,
                                           1035,
                                           1035 + 3531,
                                           1035 + 3531 + 20019,
                                           1035 + 3531 + 20019 + 60771,
                                           1035 + 3531 + 20019 + 60771 + 2137};

TEST(WeightTable, BuiltInTableParsesWithThePublishedLayerSizes) {
    // A layer is a 3-byte header (inputs, neurons, activation), then one byte per weight and bias.
    // A dense layer takes 3 + 42 * 24 + 24 = 1035 bytes; a GRU has three sets of input weights,
    // recurrent weights and biases, so 3 + 3 * (24 * 24 + 24 * 24 + 24) = 3531. The last layer
    // starts at 87493 and takes 3 + 24 + 1 = 28, which ends at 87521.
    ASSERT_EQ(quietgrain::rnn::builtin_weights().size(), 87521u);
    const auto model = RnnModel::from_bytes_impl(quietgrain::rnn::builtin_weights());
    ASSERT_TRUE(model.has_value()) << model.error().full_text();
    struct Want {
        std::size_t inputs, neurons;
        Activation activation;
    };
    const auto dense = [](const quietgrain::rnn::DenseLayer& l) {
        return Want{l.inputs, l.neurons, l.activation};
    };
    const auto gru = [](const quietgrain::rnn::GruLayer& l) {
        return Want{l.inputs, l.neurons, l.activation};
    };
    const Want got[6] = {dense(model->input_dense), gru(model->vad_gru),          gru(model->noise_gru),
                         gru(model->denoise_gru),   dense(model->denoise_output), dense(model->vad_output)};
    const Want want[6] = {{42, 24, Activation::Tanh},    {24, 24, Activation::Relu},
                          {90, 48, Activation::Relu},    {114, 96, Activation::Relu},
                          {96, 22, Activation::Sigmoid}, {24, 1, Activation::Sigmoid}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].inputs, want[i].inputs) << "layer " << i;
        EXPECT_EQ(got[i].neurons, want[i].neurons) << "layer " << i;
        EXPECT_EQ(got[i].activation, want[i].activation) << "layer " << i;
    }
    // The model views the table's own bytes rather than a copy.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(model->input_dense.input_weights.data()),
              quietgrain::rnn::builtin_weights().data() + 3);
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores.
// alter is a plain function pointer, so its lambdas cannot capture. error must equal the whole
// message, so rewording a message in the parser means changing it here.
struct BadTable {
    const char* name;
    void (*alter)(std::vector<std::uint8_t>&);
    const char* error;
};

class MalformedTable : public testing::TestWithParam<BadTable> {};

TEST_P(MalformedTable, IsRefusedWithAClearError) {
    auto bytes = builtin_copy();
    GetParam().alter(bytes);
    bytes.shrink_to_fit();  // an exact-size buffer lets the sanitizer see any read past the end
    const auto model = RnnModel::from_bytes_impl(bytes);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().full_text(), GetParam().error);
}

// The offsets in the messages follow from the layout. For the cut in the recurrent weights, the
// noise GRU header is at 4566, its input weights take 3 * 48 * 90 = 12960 bytes after the 3 of the
// header, and the recurrent part starts at 17529 and needs 3 * 48 * 48 = 6912. Header counts are
// signed bytes: 0xD6 reads as 214 - 256 = -42.
INSTANTIATE_TEST_SUITE_P(
    Tables, MalformedTable,
    testing::Values(
        BadTable{
            "last_byte_removed", [](auto& b) { b.pop_back(); },
            "weight table is truncated: the voice-activity output layer bias needs 1 bytes at offset 87520, "
            "only 0 remain"},
        BadTable{"byte_appended", [](auto& b) { b.push_back(0); },
                 "weight table has 1 bytes after the last layer"},
        BadTable{
            "empty", [](auto& b) { b.clear(); },
            "weight table is truncated: the input layer header needs 3 bytes at offset 0, only 0 remain"},
        BadTable{
            "cut_inside_a_header", [](auto& b) { b.resize(HEADER_OFFSETS[3] + 2); },
            "weight table is truncated: the denoise GRU header needs 3 bytes at offset 24585, only 2 remain"},
        BadTable{"cut_inside_recurrent_weights",
                 [](auto& b) { b.resize(HEADER_OFFSETS[2] + 3 + 3 * 48 * 90 + 5); },
                 "weight table is truncated: the noise GRU recurrent weights needs 6912 bytes at offset "
                 "17529, only 5 "
                 "remain"},
        BadTable{"activation_3", [](auto& b) { b[HEADER_OFFSETS[1] + 2] = 3; },
                 "the voice-activity GRU at offset 1035 has unknown activation code 3 (0 tanh, 1 sigmoid, 2 "
                 "ReLU)"},
        BadTable{"activation_255", [](auto& b) { b[HEADER_OFFSETS[5] + 2] = 255; },
                 "the voice-activity output layer at offset 87493 has unknown activation code 255 (0 tanh, 1 "
                 "sigmoid, 2 ReLU)"},
        BadTable{"negative_inputs", [](auto& b) { b[HEADER_OFFSETS[0]] = 0xD6; },
                 "the input layer at offset 0 has a negative input count (-42)"},
        BadTable{"negative_neurons", [](auto& b) { b[HEADER_OFFSETS[4] + 1] = 0xFF; },
                 "the gain output layer at offset 85356 has a negative neuron count (-1)"},
        // Counts that the bytes agree with but the network does not.
        BadTable{"input_layer_with_41_inputs",
                 [](auto& b) {
                     // The layer now takes 3 + 41 * 24 + 24 = 1011 bytes, 24 fewer than before.
                     // Removing just those keeps every later header in step, so only the
                     // comparison with the expected sizes can refuse the table.
                     b[0] = 41;
                     b.erase(b.begin() + 3, b.begin() + 3 + 24);  // one input's row of weights
                 },
                 "the input layer has 41 inputs, expected 42"},
        BadTable{"gain_layer_with_21_neurons",
                 [](auto& b) {
                     // 96 x 21 weights and 21 biases: drop one column's worth of bytes.
                     b[HEADER_OFFSETS[4] + 1] = 21;
                     // 97 is the 96 weights and one bias of the dropped neuron. Which values go
                     // does not matter, since only the counts are under test.
                     b.erase(b.begin() + static_cast<long>(HEADER_OFFSETS[4] + 3),
                             b.begin() + static_cast<long>(HEADER_OFFSETS[4] + 3 + 97));
                 },
                 "the gain output layer has 21 neurons, expected 22"},
        BadTable{"voice_output_with_2_neurons",
                 [](auto& b) {
                     b[HEADER_OFFSETS[5] + 1] = 2;
                     // A second neuron needs 24 more weights and one more bias.
                     b.insert(b.end(), 25, 0);
                 },
                 "the voice-activity output layer has 2 neurons, expected 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WeightTable, NoCutOfTheTableParsesOrReadsPastItsEnd) {
    const auto full = builtin_copy();
    std::vector<std::size_t> cuts = {0, 1, 2, 3, 4, 500, 87519, 87520};
    for (const std::size_t h : HEADER_OFFSETS) {
        for (std::size_t d = 0; d < 5; ++d) {
            // Together the two pushes cover each header from one byte before it to four bytes
            // after its start. The check keeps 0 - 1 from wrapping at the first header; repeated
            // cuts do no harm.
            if (h + d > 0) cuts.push_back(h + d - 1);
            cuts.push_back(h + d);
        }
    }
    for (const std::size_t cut : cuts) {
        // Each prefix gets a buffer of its own; a view into the full table would hide a read past
        // the cut.
        const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(cut));
        EXPECT_FALSE(RnnModel::from_bytes_impl(prefix).has_value()) << "cut at " << cut;
    }
}

// A table with the built-in layout and every weight and bias 0.
std::vector<std::uint8_t> zero_table() {
    auto bytes = builtin_copy();
    std::vector<std::uint8_t> out(bytes.size(), 0);
    for (const std::size_t h : HEADER_OFFSETS) {
        // The headers must survive, because zero counts would not match the sizes the network
        // expects.
        for (std::size_t i = 0; i < 3; ++i) out[h + i] = bytes[h + i];
    }
    return out;
}

// With all weights 0 each neuron sees a sum of 0, whatever the features are. The sigmoid outputs
// then give 0.5, and the recurrent layers blend a zero state with a ReLU of 0, so they stay at 0
// on every frame. The -1 in gains and vad shows that compute really writes them.
TEST(Network, ZeroWeightsGiveHalfGainsHalfVoiceAndZeroStates) {
    const auto table = zero_table();
    // The table needs a name of its own here, because the model keeps pointing into it while
    // compute runs.
    const auto model = RnnModel::from_bytes_impl(table);
    ASSERT_TRUE(model.has_value()) << model.error().full_text();
    RnnState state(*model);
    std::vector<float> features(42);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i) - 20.0f;
    std::vector<float> gains(22, -1.0f);
    float vad = -1.0f;
    for (int frame = 0; frame < 3; ++frame) {
        state.compute(gains, std::span<float>(&vad, 1), features);
        for (const float g : gains) EXPECT_EQ(g, 0.5f);
        EXPECT_EQ(vad, 0.5f);
        for (const auto s : {state.vad_state(), state.noise_state(), state.denoise_state()}) {
            for (const float v : s) EXPECT_EQ(v, 0.0f);
        }
    }
}

TEST(Network, BuiltInModelGivesGainsAndVoiceWithinUnitRange) {
    const auto model = RnnModel::from_bytes_impl(quietgrain::rnn::builtin_weights());
    ASSERT_TRUE(model.has_value());
    RnnState state(*model);
    std::vector<float> features(42, 0.0f);
    std::vector<float> gains(22);
    float vad = 0.0f;
    for (int frame = 0; frame < 20; ++frame) {
        for (std::size_t i = 0; i < features.size(); ++i)
            features[i] = std::sin(0.3f * static_cast<float>(frame + i));
        state.compute(gains, std::span<float>(&vad, 1), features);
        for (const float g : gains) {
            // Both limits are allowed because the sigmoid approximation reaches exactly 0 and 1.
            EXPECT_GE(g, 0.0f);
            EXPECT_LE(g, 1.0f);
        }
        EXPECT_GE(vad, 0.0f);
        EXPECT_LE(vad, 1.0f);
    }
    // The range checks alone would also pass for a network stuck at zero, so at least one
    // recurrent value must have changed.
    bool moved = false;
    for (const float v : state.denoise_state()) moved = moved || v != 0.0f;
    EXPECT_TRUE(moved);
}

TEST(Activations, SaturateExactlyAndFollowTanh) {
    using quietgrain::rnn::sigmoid_approx;
    using quietgrain::rnn::tansig_approx;
    EXPECT_EQ(tansig_approx(0.0f), 0.0f);
    // The true tanh(8) is slightly below 1 even in float, so this pins the cut-off of the
    // approximation and not the function itself.
    EXPECT_EQ(tansig_approx(8.0f), 1.0f);
    EXPECT_EQ(tansig_approx(1e30f), 1.0f);
    EXPECT_EQ(tansig_approx(-8.0f), -1.0f);
    EXPECT_EQ(tansig_approx(-1e30f), -1.0f);
    // NaN comes out as the upper limit, so it does not spread through an activation.
    EXPECT_EQ(tansig_approx(std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(sigmoid_approx(0.0f), 0.5f);
    // The logistic function equals 0.5 + 0.5 * tanh(x / 2), so 16 here corresponds to 8 for tanh.
    EXPECT_EQ(sigmoid_approx(16.0f), 1.0f);
    EXPECT_EQ(sigmoid_approx(-16.0f), 0.0f);
    EXPECT_EQ(quietgrain::rnn::relu(-3.0f), 0.0f);
    EXPECT_EQ(quietgrain::rnn::relu(2.5f), 2.5f);
    for (float x = -7.99f; x < 8.0f; x += 0.013f) {
        EXPECT_NEAR(tansig_approx(x), std::tanh(x), 2e-5f) << x;
        // Exact equality requires both signs to take the same path through the approximation.
        EXPECT_EQ(tansig_approx(-x), -tansig_approx(x)) << x;
    }
}

}  // namespace
