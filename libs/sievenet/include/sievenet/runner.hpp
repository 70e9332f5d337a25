// The deep-filtering noise remover: runs a three-graph DeepFilterNet3 model on
// a stream of hops. Built once per suppressor off the processing thread (slow:
// it prepares three graphs); process() then runs once per hop on one thread at
// a time and holds no locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sievenet/runner/graph.hpp"
#include "sievenet/runner/params.hpp"
#include "sievenet/state.hpp"
#include "vlmx/error.hpp"

namespace sievenet::runner {

// How the ERB gains of several channels are merged.
enum class MaskReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

struct RunnerSettings {
    std::size_t channels = 1;
    bool post_filter = false;
    float post_filter_beta = 0.02f;
    float atten_lim_db = 100.0f;    // sign ignored; 100 or more: no limit
    float lsnr_min_db = -15.0f;     // below: the frame is noise only
    float lsnr_max_erb_db = 35.0f;  // above: no ERB gains
    float lsnr_max_df_db = 35.0f;   // above: no deep filter
    MaskReduction mask_reduction = MaskReduction::Mean;
};

// Construction failures. A configuration fault (a missing section or key, or
// sizes no state can be built with) is told apart from the other errors
// (numbers that do not parse, the model type, the graphs themselves).
struct RunnerError {
    enum class Kind : std::uint8_t { Error = 0, ConfigFault = 1 };
    Kind kind;
    vlmx::Error error;
};

// A channels x samples view whose rows are contiguous and `row_stride` apart.
template <typename T>
struct Frames {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t row_stride = 0;

    std::span<T> row(std::size_t r) const { return {data + r * row_stride, cols}; }
};

// A fixed number of spectra (channels x bins each), oldest first. Advancing
// drops the oldest and hands back its storage as the newest.
class SpectrumQueue {
public:
    SpectrumQueue(std::size_t length, std::size_t frame_size);

    std::size_t size() const { return length_; }
    std::size_t frame_size() const { return frame_size_; }
    // Entry i counting from the oldest (0).
    std::span<Complex> at(std::size_t i);
    std::span<const Complex> at(std::size_t i) const;
    // Drops the oldest and appends a copy of `frame`.
    void push(std::span<const Complex> frame);
    void fill_zero();

private:
    std::size_t length_;
    std::size_t frame_size_;
    std::size_t head_ = 0;  // index of the oldest entry
    std::vector<Complex> storage_;
};

class SieveRunner {
public:
    static std::expected<SieveRunner, RunnerError> create(SieveParams params, const RunnerSettings& settings,
                                                          const GraphLoader& loader = onnx_graph_loader());

    SieveRunner(SieveRunner&&) noexcept;
    SieveRunner& operator=(SieveRunner&&) noexcept;
    ~SieveRunner();

    // Sets the linear noise floor mixed back into every frame from a limit in
    // dB (sign ignored; logs nothing, as it may run on the processing thread): 100 or more (or not a number)
    // means no limit, below 0.01 bypasses the model altogether.
    void set_atten_lim(float db);

    // One hop: `noisy` and `enh` are channels x hop_size. Returns the frame's
    // local SNR in dB, -15 for a hop skipped as silent, 35 when bypassed.
    // Graph and shape errors are returned; faults that construction rules out
    // throw InternalFault.
    std::expected<float, vlmx::Error> process(Frames<const float> noisy, Frames<float> enh);

    std::size_t sr() const { return sr_; }
    std::size_t fft_size() const { return fft_size_; }
    std::size_t hop_size() const { return hop_size_; }
    std::size_t channels() const { return channels_; }
    std::size_t n_bins() const { return n_bins_; }
    std::size_t nb_erb() const { return nb_erb_; }
    std::size_t nb_df() const { return nb_df_; }
    std::size_t df_order() const { return df_order_; }
    std::size_t conv_lookahead() const { return conv_lookahead_; }
    std::size_t df_lookahead() const { return df_lookahead_; }
    std::size_t lookahead() const { return lookahead_; }
    float norm_alpha() const { return norm_alpha_; }
    std::optional<float> atten_lim() const { return atten_lim_; }
    std::size_t quiet_hops() const { return quiet_hops_; }
    // Hops whose input reached full scale ("Possible clipping detected"),
    // counted for the caller to report off the per-hop path.
    std::uint64_t clipped_hops() const { return clipped_hops_; }
    const SpectrumQueue& delayed_spectra() const { return delayed_spectra_; }
    const SpectrumQueue& noisy_spectra() const { return noisy_spectra_; }

private:
    SieveRunner();
    void init();

    std::size_t sr_ = 0, fft_size_ = 0, hop_size_ = 0, nb_erb_ = 0, min_nb_erb_freqs_ = 0;
    std::size_t nb_df_ = 0, df_order_ = 0, conv_lookahead_ = 0, df_lookahead_ = 0, conv_ch_ = 0;
    std::size_t channels_ = 1, n_bins_ = 0, lookahead_ = 0;
    float norm_alpha_ = 0.0f;
    float lsnr_min_db_ = -15.0f, lsnr_max_erb_db_ = 35.0f, lsnr_max_df_db_ = 35.0f;
    std::optional<float> atten_lim_;
    bool post_filter_ = false;
    float post_filter_beta_ = 0.02f;
    std::size_t quiet_hops_ = 0;
    std::uint64_t clipped_hops_ = 0;

    std::unique_ptr<StreamingGraph> encoder_, erb_decoder_, df_decoder_;
    std::vector<SieveState> states_;
    std::vector<Complex> spectrum_;       // channels x n_bins
    std::vector<float> erb_features_;     // channels x nb_erb
    std::vector<Complex> spec_features_;  // channels x nb_df
    std::vector<float> gains_;            // channels x nb_erb (zero gains, or a copy)
    std::vector<Complex> coefs_;          // channels x nb_df x df_order
    std::vector<Complex> synthesis_row_;  // n_bins
    SpectrumQueue delayed_spectra_{0, 0};
    SpectrumQueue noisy_spectra_{0, 0};
};

// Deep filter: bins below nb_df of `out` (channels x n_bins) become the sum
// over taps i of coefs[c][f][i] * queue entry i [c][f].
std::expected<void, vlmx::Error> apply_df_coefs(const SpectrumQueue& queue, std::span<const Complex> coefs,
                                                std::size_t channels, std::size_t nb_df, std::size_t df_order,
                                                std::size_t n_bins, std::span<Complex> out);

// Post filter of strength `beta`: lowers the enhanced bins that the model has
// already attenuated, in groups of four bins (a final shorter group is left).
void post_filter(std::span<const Complex> noisy, std::span<Complex> enh, float beta);

}  // namespace sievenet::runner
