// The deep-filtering model as the pipeline's noise suppressor: 480-sample hops
// at 48 kHz through a DeepFilterNet3 runner. Built (slowly: it decompresses and
// prepares the model) on the thread that builds the pipeline; process() runs
// on the processing thread. A fault inside the model stops it for good.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "audio_core/suppressor.hpp"
#include "sievenet/runner.hpp"

namespace noise_suppression {

// Which deep-filtering model to load.
struct ModelSource {
    // A model carried in the program: the standard one, or the low-latency one
    // when the build carries it.
    struct Embedded {
        bool low_latency = false;
    };
    // A gzip-compressed tar archive with the same members as the stored ones.
    struct File {
        std::filesystem::path path;
    };

    ModelSource(Embedded e) : value(e) {}
    ModelSource(File f) : value(std::move(f)) {}

    std::variant<Embedded, File> value;
};

class DeepFilterSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    // attenuation_db: how far noise may be pulled down; its sign is ignored,
    // values below 0.5 dB count as 0.5, and a non-finite value means no limit.
    static std::expected<std::unique_ptr<DeepFilterSuppressor>, vlmx::Error> create(ModelSource source,
                                                                                    float attenuation_db);

    std::string_view name() const override { return name_; }
    std::uint32_t sample_rate() const override { return static_cast<std::uint32_t>(runner_.sr()); }
    std::size_t hop_size() const override { return runner_.hop_size(); }
    std::size_t delay_samples() const override { return delay_; }
    std::size_t warmup_frames() const override { return warmup_; }
    void set_attenuation_limit_db(float db) override;
    // input and output may be the same buffer.
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> input,
                                                                         std::span<float> output) override;
    std::uint64_t clipped_input_hops() const override { return runner_.clipped_hops(); }

    const sievenet::runner::SieveRunner& runner() const { return runner_; }

    // Whether this build carries a low-latency model.
    static bool has_embedded_low_latency_model();

private:
    DeepFilterSuppressor(sievenet::runner::SieveRunner runner, std::string name);

    sievenet::runner::SieveRunner runner_;
    std::string name_;
    std::size_t delay_;
    std::size_t warmup_;
    bool stopped_ = false;
};

}  // namespace noise_suppression
