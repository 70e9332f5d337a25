// The denoiser's recurrent network: a dense input layer, three GRU layers and
// two dense output layers with signed 8-bit weights (each value w means w/256),
// and the reader of the compact byte table that carries them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vlmx/error.hpp"

namespace quietgrain::rnn {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

// The network's piecewise tanh: exactly +-1 from |x| >= 8 on (and 1 for NaN).
float tansig_approx(float x);
float sigmoid_approx(float x);
float relu(float x);
float activate(Activation activation, float x);

// Weights are borrowed from the table the model was parsed from.
struct DenseLayer {
    std::span<const std::int8_t> bias;           // neurons
    std::span<const std::int8_t> input_weights;  // inputs x neurons, input-major
    std::size_t inputs = 0;
    std::size_t neurons = 0;
    Activation activation = Activation::Tanh;

    // output: neurons values; input: inputs values.
    void compute(std::span<float> output, std::span<const float> input) const;
};

struct GruLayer {
    std::span<const std::int8_t> bias;               // 3 x neurons: update, reset, candidate
    std::span<const std::int8_t> input_weights;      // inputs x (3 x neurons), input-major
    std::span<const std::int8_t> recurrent_weights;  // neurons x (3 x neurons), state-major
    std::size_t inputs = 0;
    std::size_t neurons = 0;
    Activation activation = Activation::Tanh;  // of the candidate; the gates are sigmoid

    // Updates `state` (neurons values) from `input` (inputs values).
    void compute(std::span<float> state, std::span<const float> input) const;
};

// Working-buffer limits of one evaluation.
inline constexpr std::size_t MAX_NEURONS = 128;
inline constexpr std::size_t MAX_INPUTS = 384;

struct RnnModel {
    DenseLayer input_dense;
    GruLayer vad_gru;
    GruLayer noise_gru;
    GruLayer denoise_gru;
    DenseLayer denoise_output;
    DenseLayer vad_output;

    // Parses a weight table. The model views `bytes`, which must outlive it.
    // A table that breaks the format or whose layers do not fit together is
    // refused with an error saying where and why.
    static std::expected<RnnModel, vlmx::Error> from_bytes_impl(std::span<const std::uint8_t> bytes);
};

// The trained table built into the program (87,521 bytes).
std::span<const std::uint8_t> builtin_weights();

// The recurrent state of one denoiser; compute() allocates nothing.
class RnnState {
public:
    explicit RnnState(const RnnModel& model);

    // gains: 22 values; vad: 1 value; features: 42 values.
    void compute(std::span<float> gains, std::span<float> vad, std::span<const float> features);

    const RnnModel& model() const { return model_; }
    std::span<const float> vad_state() const { return {vad_state_.data(), model_.vad_gru.neurons}; }
    std::span<const float> noise_state() const { return {noise_state_.data(), model_.noise_gru.neurons}; }
    std::span<const float> denoise_state() const {
        return {denoise_state_.data(), model_.denoise_gru.neurons};
    }

private:
    RnnModel model_;
    std::array<float, MAX_NEURONS> vad_state_{};
    std::array<float, MAX_NEURONS> noise_state_{};
    std::array<float, MAX_NEURONS> denoise_state_{};
};

}  // namespace quietgrain::rnn
