// Constant tensors of the loaded graph (weights, folded shape arithmetic)
// and shape helpers shared by the loader, the folding and the planner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnx_stream::detail {

using Shape = std::vector<std::int64_t>;

// Element count; callers have bounded every dimension before.
std::int64_t numel(const Shape& shape);
std::string shape_text(const Shape& shape);

// Row-major strides of `shape`, in elements.
std::vector<std::int64_t> strides_of(const Shape& shape);

// Only two element kinds exist inside the executor: float data, and the
// integers of shape arithmetic (every integer or boolean type is held as
// int64, which is exact for what shape subgraphs compute).
enum class DType : std::uint8_t { Float, Int64 };

struct Tensor {
    DType dtype = DType::Float;
    Shape shape;
    std::vector<float> f;
    std::vector<std::int64_t> i;

    std::size_t size() const { return dtype == DType::Float ? f.size() : i.size(); }
    double at(std::size_t k) const { return dtype == DType::Float ? double(f[k]) : double(i[k]); }
};

using TensorPtr = std::shared_ptr<const Tensor>;

// Largest element count we accept for any one tensor (guards the planner
// and the folding against absurd shapes in damaged or hostile graphs).
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

// While set (non-zero), shape_text writes sizes near this length of the
// time axis as S, S+1, S-2 ...: the loader infers shapes with a stand-in
// length and its messages should show the time axis as such.
class TimeDisplay {
public:
    explicit TimeDisplay(std::int64_t frames);
    ~TimeDisplay();
    TimeDisplay(const TimeDisplay&) = delete;
    TimeDisplay& operator=(const TimeDisplay&) = delete;

private:
    std::int64_t saved_;
};

}  // namespace onnx_stream::detail
