// Scripted stand-ins for the three network graphs, so that the runner's own
// decisions (stages, queues, gains, filter, limits) can be driven directly.
#pragma once
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sievenet/runner.hpp"

namespace sievenet::testing {

// What the scripted graphs produce on their next runs.
struct Script {
    float lsnr = 0.0f;                                                        // the encoder's estimate
    float gain = 1.0f;                                                        // every ERB gain
    // The same taps are repeated for each bin, and their number sets the length of the filter
    // decoder's output.
    std::vector<sievenet::Complex> taps = std::vector<sievenet::Complex>(5);  // per bin
    int encoder_runs = 0, erb_runs = 0, df_runs = 0;
    std::string fail_load;  // graph bytes whose loading fails
};

// Holds the caller's Script by reference, so a test can change the values between runs and read
// the run counters afterwards; the Script must outlive the graph. A kind other than "enc" or "erb"
// is treated as the deep-filter decoder.
class ScriptedGraph final : public sievenet::runner::StreamingGraph {
public:
    ScriptedGraph(std::string kind, const onnx_stream::GraphSpec& spec, Script& script)
        : kind_(std::move(kind)), script_(script) {
        for (const auto& input : spec.inputs) {
            std::size_t n = 1;
            for (auto d : input.shape) {
                // The time dimension counts as one because a run handles a single frame: {1, 2,
                // kTime, 96} gives 192 floats.
                n *= d == onnx_stream::kTime ? 1 : static_cast<std::size_t>(d);
            }
            inputs_.emplace_back(n, 0.0f);
        }
        if (kind_ == "enc") {
            const auto& s = spec.inputs;
            // Band and bin counts come from the last dimension of the first two inputs. With 32
            // bands and 96 bins the seven outputs hold 2048, 1024, 512, 512, 512, 6144 and 1
            // floats. Only the last one is written by run(); the others stay zero.
            const std::size_t nb_erb = static_cast<std::size_t>(s[0].shape[3]);
            const std::size_t nb_df = static_cast<std::size_t>(s[1].shape[3]);
            const std::size_t ch = 64;
            outputs_ = {std::vector<float>(ch * nb_erb),
                        std::vector<float>(ch * nb_erb / 2),
                        std::vector<float>(ch * nb_erb / 4),
                        std::vector<float>(ch * nb_erb / 4),
                        std::vector<float>(nb_erb * ch / 4),
                        std::vector<float>(ch * nb_df),
                        std::vector<float>(1)};
        } else if (kind_ == "erb") {
            outputs_ = {std::vector<float>(static_cast<std::size_t>(spec.inputs[4].shape[3]))};
        } else {
            nb_df_ = static_cast<std::size_t>(spec.inputs[1].shape[3]);
            // Stays empty until the first run, because the tap count is read from the script at
            // that time.
            outputs_ = {std::vector<float>()};
        }
    }

    std::span<float> input(std::size_t i) override { return inputs_.at(i); }
    std::span<const float> output(std::size_t i) const override { return outputs_.at(i); }
    std::expected<void, vlmx::Error> run() override {
        if (kind_ == "enc") {
            ++script_.encoder_runs;
            outputs_[6][0] = script_.lsnr;
        } else if (kind_ == "erb") {
            ++script_.erb_runs;
            std::ranges::fill(outputs_[0], script_.gain);
        } else {
            ++script_.df_runs;
            auto& out = outputs_[0];
            // Rebuilt on each run as alternating real and imaginary parts, bin by bin: 96 bins
            // with 5 taps give 960 floats. A span taken from output() before the run may no longer
            // be valid after it.
            out.clear();
            for (std::size_t f = 0; f < nb_df_; ++f) {
                for (const auto& t : script_.taps) {
                    out.push_back(t.real());
                    out.push_back(t.imag());
                }
            }
        }
        return {};
    }

private:
    std::string kind_;
    Script& script_;
    std::size_t nb_df_ = 0;
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
};

// The graph bytes name the stand-in: "enc", "erb" or "df".
inline sievenet::runner::GraphLoader scripted_loader(Script& script) {
    return [&script](std::span<const std::uint8_t> bytes, const onnx_stream::GraphSpec& spec)
               -> std::expected<std::unique_ptr<sievenet::runner::StreamingGraph>, vlmx::Error> {
        std::string kind(bytes.begin(), bytes.end());
        // Empty bytes are refused like a graph that cannot be parsed, as is the kind named in
        // fail_load. An empty fail_load therefore adds no failure of its own.
        if (kind.empty() || kind == script.fail_load) {
            return std::unexpected(vlmx::Error("failed to parse the graph"));
        }
        return std::make_unique<ScriptedGraph>(kind, spec, script);
    };
}

inline sievenet::runner::SieveParams scripted_params(const std::string& config_text) {
    sievenet::runner::SieveParams p;
    p.encoder = {'e', 'n', 'c'};
    p.erb_decoder = {'e', 'r', 'b'};
    p.df_decoder = {'d', 'f'};
    // Text that does not parse leaves the configuration default-constructed and raises no error
    // here.
    auto doc = sievenet::IniDocument::parse(config_text);
    if (doc) {
        p.config = std::move(*doc);
    }
    return p;
}

}  // namespace sievenet::testing
