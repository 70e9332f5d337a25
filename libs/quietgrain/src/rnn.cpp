/*
 * Reads a weight table into six layers and evaluates them one frame at a time. from_bytes_impl()
 * walks the bytes once with a TableReader, takes the layers in a fixed order and then checks that
 * their sizes chain together. RnnState keeps its own copy of the layer descriptions, whose spans
 * still point into the table, so those bytes must outlive it as well. Its compute() feeds each
 * layer from the ones before it and carries three GRU states from call to call, so frames must
 * arrive in order.
 */
#include "quietgrain/rnn.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "embedded/rnnoise_2017_weights.hpp"
#include "quietgrain/common.hpp"
#include "vlmx/contract.hpp"

namespace quietgrain::rnn {

namespace {

// Applied once to each finished sum instead of to every weight. Biases share the scale, so they
// can be added to the products directly.
constexpr float WEIGHT_SCALE = 1.0f / 256.0f;

// tanh at steps of 0.04 from 0 to 8, both ends included; negative arguments use the symmetry of
// tanh.
struct TanhTable {
    std::array<float, 201> values;
};

// The function-local static is initialised on the first call, and the language makes concurrent
// first calls wait for it.
const TanhTable& tanh_table() {
    static const TanhTable table = [] {
        TanhTable t{};
        for (std::size_t i = 0; i < t.values.size(); ++i) {
            // Keeps six decimals, so entry 25, tanh(1), is 0.761594.
            t.values[i] =
                static_cast<float>(std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6);
        }
        // The network was trained with these three entries as they stand.
        t.values[70] = 0.992631f;
        t.values[170] = 0.999997f;
        t.values[190] = 1.000000f;
        return t;
    }();
    return table;
}

}  // namespace

float tansig_approx(float x) {
    // Written as a negation because every comparison with NaN is false. Both range tests must
    // precede the conversion to an index, which is undefined for NaN and would run past the table
    // for large values.
    if (!(x < 8.0f)) return 1.0f;  // also NaN
    if (x <= -8.0f) return -1.0f;
    const float sign = x < 0.0f ? -1.0f : 1.0f;
    const float a = std::fabs(x);
    // Nearest table entry. Just below 8 this gives 200, the last one, and d stays within about
    // 0.02 either way.
    const auto i = static_cast<std::size_t>(std::floor(25.0f * a + 0.5f));
    const float d = a - 0.04f * static_cast<float>(i);
    const float t = tanh_table().values[i];
    // Second-order Taylor step from the table point, using tanh' = 1 - t * t. For x = 1.01, i is
    // 25 and d is 0.01, so y = 0.761594 + 0.01 * 0.419975 * 0.992384, about 0.765762.
    const float y = t + d * (1.0f - t * t) * (1.0f - t * d);
    return sign * y;
}

// Uses the identity sigmoid(x) = (1 + tanh(x / 2)) / 2, so it reaches exactly 0 and 1 at -16 and
// 16.
float sigmoid_approx(float x) { return 0.5f + 0.5f * tansig_approx(0.5f * x); }

float relu(float x) { return std::max(x, 0.0f); }

float activate(Activation activation, float x) {
    switch (activation) {
        case Activation::Tanh:
            return tansig_approx(x);
        case Activation::Sigmoid:
            return sigmoid_approx(x);
        case Activation::Relu:
            return relu(x);
    }
    // Reached only by a value outside the enumeration, which read_header refuses.
    return x;
}

void DenseLayer::compute(std::span<float> output, std::span<const float> input) const {
    // The neuron limit protects the fixed-size sum below. Weight and bias lengths are not tested
    // here: read_dense sets them to match, and the RnnState constructor checks them.
    VLMX_CHECK(output.size() >= neurons && input.size() >= inputs && neurons <= MAX_NEURONS,
               "dense layer of {} x {} got {} inputs and {} outputs", inputs, neurons, input.size(),
               output.size());
    // Left uninitialised on purpose of speed or not, only the first `neurons` entries are written
    // and read.
    std::array<float, MAX_NEURONS> sum;
    for (std::size_t i = 0; i < neurons; ++i) sum[i] = bias[i];
    // Input-major order keeps the weight reads sequential; every neuron still
    // adds its terms in input order.
    for (std::size_t j = 0; j < inputs; ++j) {
        // Row j holds the weights from input j to all neurons. With 3 neurons, the weight from
        // input 2 to neuron 1 is entry 7.
        const std::int8_t* w = input_weights.data() + j * neurons;
        const float x = input[j];
        for (std::size_t i = 0; i < neurons; ++i) sum[i] += static_cast<float>(w[i]) * x;
    }
    // Output is written only after all input has been read.
    for (std::size_t i = 0; i < neurons; ++i) output[i] = activate(activation, sum[i] * WEIGHT_SCALE);
}

// Works in two passes over the recurrent weights, because the candidate needs the finished reset
// gate. The old state is read throughout and replaced only in the last loop.
void GruLayer::compute(std::span<float> state, std::span<const float> input) const {
    VLMX_CHECK(state.size() >= neurons && input.size() >= inputs && neurons <= MAX_NEURONS,
               "GRU layer of {} x {} got {} inputs and {} states", inputs, neurons, input.size(),
               state.size());
    const std::size_t n = neurons;
    const std::size_t stride = 3 * n;
    // sums[q * n + i]: gate q (update, reset, candidate) of unit i.
    std::array<float, 3 * MAX_NEURONS> sums;
    for (std::size_t k = 0; k < stride; ++k) sums[k] = bias[k];
    // The input is not gated, so one pass can add it to all three sums of each unit.
    for (std::size_t j = 0; j < inputs; ++j) {
        const std::int8_t* w = input_weights.data() + j * stride;
        const float x = input[j];
        for (std::size_t k = 0; k < stride; ++k) sums[k] += static_cast<float>(w[k]) * x;
    }
    // Update and reset gates see the state itself.
    for (std::size_t j = 0; j < n; ++j) {
        const std::int8_t* u = recurrent_weights.data() + j * stride;
        const float s = state[j];
        // Stops at 2n: the candidate's third of the row has to wait for r.
        for (std::size_t k = 0; k < 2 * n; ++k) sums[k] += static_cast<float>(u[k]) * s;
    }
    std::array<float, MAX_NEURONS> z;
    std::array<float, MAX_NEURONS> r;
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = sigmoid_approx(sums[i] * WEIGHT_SCALE);
        r[i] = sigmoid_approx(sums[n + i] * WEIGHT_SCALE);
    }
    // The candidate sees the state through the reset gate.
    for (std::size_t j = 0; j < n; ++j) {
        // Skips the update and reset weights of the row to reach the candidate's.
        const std::int8_t* u = recurrent_weights.data() + j * stride + 2 * n;
        const float s = state[j] * r[j];
        for (std::size_t i = 0; i < n; ++i) sums[2 * n + i] += static_cast<float>(u[i]) * s;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float c = activate(activation, sums[2 * n + i] * WEIGHT_SCALE);
        // An update gate near 1 keeps the old state, one near 0 replaces it with the candidate.
        // Each unit reads only its own old value here, so overwriting in place is harmless.
        state[i] = z[i] * state[i] + (1.0f - z[i]) * c;
    }
}

namespace {

// Cursor over the table. pos_ never passes the end, so the unsigned subtraction that yields the
// remaining bytes cannot wrap.
class TableReader {
public:
    explicit TableReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<std::span<const std::int8_t>, vlmx::Error> take(std::size_t count, std::string_view layer,
                                                                  std::string_view block) {
        const std::size_t remaining = bytes_.size() - pos_;
        // Comparing with what remains, instead of adding count to pos_, leaves no sum that could
        // overflow. A refused request does not move the cursor.
        if (count > remaining) {
            return std::unexpected(vlmx::Error(fmt::format(
                "weight table is truncated: the {} {} needs {} bytes at offset {}, only {} remain", layer,
                block, count, pos_, remaining)));
        }
        // Reinterprets the bytes as signed without copying: 0xFF becomes -1. The returned span
        // stays tied to the table's lifetime.
        const auto* start = reinterpret_cast<const std::int8_t*>(bytes_.data() + pos_);
        pos_ += count;
        return std::span<const std::int8_t>(start, count);
    }

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

struct Header {
    std::size_t inputs;
    std::size_t neurons;
    Activation activation;
};

// Each layer starts with three bytes: input count, neuron count, activation code.
std::expected<Header, vlmx::Error> read_header(TableReader& reader, std::string_view layer) {
    // Taken before the read, so that the messages point at the start of the header.
    const std::size_t offset = reader.position();
    auto raw = reader.take(3, layer, "header");
    if (!raw) return std::unexpected(raw.error());
    const std::int8_t inputs = (*raw)[0];
    const std::int8_t neurons = (*raw)[1];
    // Back to unsigned, so that a byte such as 0xFF is compared as 255 and refused, not taken for
    // a negative code.
    const auto activation = static_cast<std::uint8_t>((*raw)[2]);
    // Counts are signed bytes, so 127 is the largest accepted; a byte of 128 reads as -128 and is
    // refused.
    if (inputs < 0) {
        return std::unexpected(vlmx::Error(
            fmt::format("the {} at offset {} has a negative input count ({})", layer, offset, inputs)));
    }
    if (neurons < 0) {
        return std::unexpected(vlmx::Error(
            fmt::format("the {} at offset {} has a negative neuron count ({})", layer, offset, neurons)));
    }
    if (activation > 2) {
        return std::unexpected(vlmx::Error(
            fmt::format("the {} at offset {} has unknown activation code {} (0 tanh, 1 sigmoid, 2 ReLU)",
                        layer, offset, activation)));
    }
    return Header{static_cast<std::size_t>(inputs), static_cast<std::size_t>(neurons),
                  static_cast<Activation>(activation)};
}

// The table stores the weights before the bias, the reverse of the field order in DenseLayer.
// Reading them the other way round would still consume the same number of bytes and go unnoticed.
std::expected<DenseLayer, vlmx::Error> read_dense(TableReader& reader, std::string_view layer) {
    auto header = read_header(reader, layer);
    if (!header) return std::unexpected(header.error());
    DenseLayer out;
    out.inputs = header->inputs;
    out.neurons = header->neurons;
    out.activation = header->activation;
    // At most 127 * 127 = 16129, so the product cannot overflow.
    auto weights = reader.take(out.inputs * out.neurons, layer, "input weights");
    if (!weights) return std::unexpected(weights.error());
    out.input_weights = *weights;
    auto bias = reader.take(out.neurons, layer, "bias");
    if (!bias) return std::unexpected(bias.error());
    out.bias = *bias;
    return out;
}

// After the header come input weights, recurrent weights and bias, each threefold for the two
// gates and the candidate. With 2 inputs and 4 neurons that is 3 + 24 + 48 + 12 = 87 bytes.
std::expected<GruLayer, vlmx::Error> read_gru(TableReader& reader, std::string_view layer) {
    auto header = read_header(reader, layer);
    if (!header) return std::unexpected(header.error());
    GruLayer out;
    out.inputs = header->inputs;
    out.neurons = header->neurons;
    out.activation = header->activation;
    auto weights = reader.take(3 * out.neurons * out.inputs, layer, "input weights");
    if (!weights) return std::unexpected(weights.error());
    out.input_weights = *weights;
    auto recurrent = reader.take(3 * out.neurons * out.neurons, layer, "recurrent weights");
    if (!recurrent) return std::unexpected(recurrent.error());
    out.recurrent_weights = *recurrent;
    auto bias = reader.take(3 * out.neurons, layer, "bias");
    if (!bias) return std::unexpected(bias.error());
    out.bias = *bias;
    return out;
}

// Success is an empty expected, so that the caller can collect several results and report the
// first failure.
std::expected<void, vlmx::Error> expect_count(std::string_view layer, std::string_view what, std::size_t got,
                                              std::size_t want) {
    if (got == want) return {};
    return std::unexpected(vlmx::Error(fmt::format("the {} has {} {}, expected {}", layer, got, what, want)));
}

}  // namespace

std::expected<RnnModel, vlmx::Error> RnnModel::from_bytes_impl(std::span<const std::uint8_t> bytes) {
    TableReader reader(bytes);
    RnnModel m;
    // The order of these reads is the table format itself, as no layer carries a name or tag. Each
    // failure returns at once, because the position of everything after it would be unknown.
    auto input_dense = read_dense(reader, "input layer");
    if (!input_dense) return std::unexpected(input_dense.error());
    m.input_dense = *input_dense;
    auto vad_gru = read_gru(reader, "voice-activity GRU");
    if (!vad_gru) return std::unexpected(vad_gru.error());
    m.vad_gru = *vad_gru;
    auto noise_gru = read_gru(reader, "noise GRU");
    if (!noise_gru) return std::unexpected(noise_gru.error());
    m.noise_gru = *noise_gru;
    auto denoise_gru = read_gru(reader, "denoise GRU");
    if (!denoise_gru) return std::unexpected(denoise_gru.error());
    m.denoise_gru = *denoise_gru;
    auto denoise_output = read_dense(reader, "gain output layer");
    if (!denoise_output) return std::unexpected(denoise_output.error());
    m.denoise_output = *denoise_output;
    auto vad_output = read_dense(reader, "voice-activity output layer");
    if (!vad_output) return std::unexpected(vad_output.error());
    m.vad_output = *vad_output;

    // The sums mirror how RnnState::compute joins its inputs, so a change in one place needs the
    // same change in the other. With 24 dense and 24 voice-activity neurons, the noise GRU must
    // take 24 + 24 + 42 = 90 inputs.
    const std::expected<void, vlmx::Error> checks[] = {
        expect_count("input layer", "inputs", m.input_dense.inputs, NB_FEATURES),
        expect_count("voice-activity GRU", "inputs", m.vad_gru.inputs, m.input_dense.neurons),
        expect_count("noise GRU", "inputs", m.noise_gru.inputs,
                     m.input_dense.neurons + m.vad_gru.neurons + NB_FEATURES),
        expect_count("denoise GRU", "inputs", m.denoise_gru.inputs,
                     m.vad_gru.neurons + m.noise_gru.neurons + NB_FEATURES),
        expect_count("gain output layer", "inputs", m.denoise_output.inputs, m.denoise_gru.neurons),
        expect_count("gain output layer", "neurons", m.denoise_output.neurons, NB_BANDS),
        expect_count("voice-activity output layer", "inputs", m.vad_output.inputs, m.vad_gru.neurons),
        expect_count("voice-activity output layer", "neurons", m.vad_output.neurons, 1),
    };
    // All checks have already run; the first failure in layer order is the one reported.
    for (const auto& check : checks) {
        if (!check) return std::unexpected(check.error());
    }
    // Leftover bytes mean the table does not have this layout, even if all six layers could be
    // read.
    if (reader.remaining() != 0) {
        return std::unexpected(
            vlmx::Error(fmt::format("weight table has {} bytes after the last layer", reader.remaining())));
    }
    // Signed 8-bit counts keep every layer inside the working buffers; the
    // checks above tie each layer's inputs to the ones before it.
    static_assert(127 <= MAX_NEURONS && 127 + 127 + NB_FEATURES <= MAX_INPUTS);
    return m;
}

std::span<const std::uint8_t> builtin_weights() { return embedded::rnnoise_2017_weights(); }

namespace {

// RnnModel has public fields and can be filled without the parser, so the sizes are tested again
// before use. Longer spans are accepted, as the layers read only the part they need.
bool dense_fits(const DenseLayer& l) {
    return l.neurons <= MAX_NEURONS && l.inputs <= MAX_INPUTS && l.bias.size() >= l.neurons &&
           l.input_weights.size() >= l.inputs * l.neurons;
}

// Every block holds three sets of values, one for each gate and one for the candidate.
bool gru_fits(const GruLayer& l) {
    return l.neurons <= MAX_NEURONS && l.inputs <= MAX_INPUTS && l.bias.size() >= 3 * l.neurons &&
           l.input_weights.size() >= 3 * l.neurons * l.inputs &&
           l.recurrent_weights.size() >= 3 * l.neurons * l.neurons;
}

}  // namespace

// Checks its own copy, so later changes to the caller's layer sizes have no effect. The layers'
// compute() methods rely on these checks for their weight reads. The three states start at zero.
RnnState::RnnState(const RnnModel& model) : model_(model) {
    const auto& m = model_;
    VLMX_CHECK(dense_fits(m.input_dense) && gru_fits(m.vad_gru) && gru_fits(m.noise_gru) &&
                   gru_fits(m.denoise_gru) && dense_fits(m.denoise_output) && dense_fits(m.vad_output) &&
                   m.input_dense.inputs == NB_FEATURES && m.vad_gru.inputs == m.input_dense.neurons &&
                   m.noise_gru.inputs == m.input_dense.neurons + m.vad_gru.neurons + NB_FEATURES &&
                   m.denoise_gru.inputs == m.vad_gru.neurons + m.noise_gru.neurons + NB_FEATURES &&
                   m.denoise_output.inputs == m.denoise_gru.neurons && m.denoise_output.neurons == NB_BANDS &&
                   m.vad_output.inputs == m.vad_gru.neurons && m.vad_output.neurons == 1,
               "network layers do not fit together");
}

void RnnState::compute(std::span<float> gains, std::span<float> vad, std::span<const float> features) {
    VLMX_CHECK(gains.size() >= NB_BANDS && !vad.empty() && features.size() >= NB_FEATURES,
               "network evaluation needs 22 gains, 1 voice activity and 42 features, got {}, {} and {}",
               gains.size(), vad.size(), features.size());
    const std::size_t nd = model_.input_dense.neurons;
    const std::size_t nv = model_.vad_gru.neurons;
    const std::size_t nn = model_.noise_gru.neurons;
    const std::size_t nk = model_.denoise_gru.neurons;

    // Neither buffer is cleared; each layer is handed only the part filled just before.
    std::array<float, MAX_NEURONS> dense_out;
    std::array<float, MAX_INPUTS> input;
    model_.input_dense.compute(dense_out, features);
    model_.vad_gru.compute({vad_state_.data(), nv}, {dense_out.data(), nd});
    // Reads the state the GRU has just updated, so the voice activity belongs to the current
    // frame.
    model_.vad_output.compute(vad, {vad_state_.data(), nv});

    // The order of the parts is fixed by the weights: dense output, voice-activity state,
    // features. Swapping them would pass every size check and still give wrong results.
    std::copy_n(dense_out.begin(), nd, input.begin());
    std::copy_n(vad_state_.begin(), nv, input.begin() + nd);
    std::copy_n(features.begin(), NB_FEATURES, input.begin() + nd + nv);
    model_.noise_gru.compute({noise_state_.data(), nn}, {input.data(), nd + nv + NB_FEATURES});

    // Reuses the buffer now that the noise GRU has consumed it. This layer gets the two GRU states
    // and the features, but not the dense output.
    std::copy_n(vad_state_.begin(), nv, input.begin());
    std::copy_n(noise_state_.begin(), nn, input.begin() + nv);
    std::copy_n(features.begin(), NB_FEATURES, input.begin() + nv + nn);
    model_.denoise_gru.compute({denoise_state_.data(), nk}, {input.data(), nv + nn + NB_FEATURES});

    // The band gains depend on the denoise state alone, so this must follow its update.
    model_.denoise_output.compute(gains, {denoise_state_.data(), nk});
}

}  // namespace quietgrain::rnn
