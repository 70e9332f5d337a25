#include "onnx_stream/model.hpp"

namespace onnx_stream {

struct CompiledGraph {
    std::vector<TensorSpec> inputs;
    std::vector<TensorSpec> outputs;
};

struct StreamState {};

Model::Model(std::shared_ptr<const CompiledGraph> graph) : graph_(std::move(graph)) {}
Model::~Model() = default;
Model::Model(const Model&) = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(const Model&) = default;
Model& Model::operator=(Model&&) noexcept = default;

Result<Model> Model::load(std::span<const std::byte>, const GraphSpec&) {
    return std::unexpected(Error("the executor is not built yet"));
}

const std::vector<TensorSpec>& Model::inputs() const { return graph_->inputs; }
const std::vector<TensorSpec>& Model::outputs() const { return graph_->outputs; }

std::optional<std::size_t> Model::input_index(std::string_view name) const {
    for (std::size_t i = 0; i < graph_->inputs.size(); ++i)
        if (graph_->inputs[i].name == name) return i;
    return std::nullopt;
}

std::optional<std::size_t> Model::output_index(std::string_view name) const {
    for (std::size_t i = 0; i < graph_->outputs.size(); ++i)
        if (graph_->outputs[i].name == name) return i;
    return std::nullopt;
}

Result<std::vector<std::vector<float>>> Model::run_sequence(std::span<const std::span<const float>>,
                                                            std::size_t) const {
    return std::unexpected(Error("the executor is not built yet"));
}

Result<Stream> Model::stream() const { return std::unexpected(Error("the executor is not built yet")); }

Stream::Stream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
std::span<float> Stream::input(std::size_t) { return {}; }
std::span<const float> Stream::output(std::size_t) const { return {}; }
std::size_t Stream::input_count() const { return 0; }
std::size_t Stream::output_count() const { return 0; }
Result<void> Stream::run() { return std::unexpected(Error("the executor is not built yet")); }
void Stream::reset() {}

}  // namespace onnx_stream
