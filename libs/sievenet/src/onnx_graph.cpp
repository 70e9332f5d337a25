/*
 * Adapts an onnx_stream model and its stream to the StreamingGraph interface that the runner
 * drives. The loader loads the model from bytes, opens a stream on it and moves both into one
 * OnnxGraph. Failures at load, stream and run time become vlmx::Error with the message text alone.
 */
#include "sievenet/runner/graph.hpp"

namespace sievenet::runner {

namespace {

class OnnxGraph final : public StreamingGraph {
public:
    OnnxGraph(onnx_stream::Model model, onnx_stream::Stream stream)
        : model_(std::move(model)), stream_(std::move(stream)) {}

    std::span<float> input(std::size_t i) override { return stream_.input(i); }
    std::span<const float> output(std::size_t i) const override { return stream_.output(i); }
    std::expected<void, vlmx::Error> run() override {
        if (auto ran = stream_.run(); !ran) {
            return std::unexpected(vlmx::Error(ran.error().message()));
        }
        return {};
    }

private:
    // Declared before stream_, so it is built first and destroyed last; keep this order, since the
    // stream was opened from the model.
    onnx_stream::Model model_;
    onnx_stream::Stream stream_;
};

}  // namespace

GraphLoader onnx_graph_loader() {
    return [](std::span<const std::uint8_t> bytes, const onnx_stream::GraphSpec& spec)
               -> std::expected<std::unique_ptr<StreamingGraph>, vlmx::Error> {
        auto model = onnx_stream::Model::load(std::as_bytes(bytes), spec);
        if (!model) {
            return std::unexpected(vlmx::Error(model.error().message()));
        }
        auto stream = model->stream();
        if (!stream) {
            return std::unexpected(vlmx::Error(stream.error().message()));
        }
        return std::make_unique<OnnxGraph>(std::move(*model), std::move(*stream));
    };
}

}  // namespace sievenet::runner
