// The vectorised kernels against the portable ones, over sizes that leave
// every kind of remainder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers.hpp"
#include "kernels.hpp"

namespace onnx_stream::testing {
namespace {

using onnx_stream::detail::kernels::Table;

// Runs a vectorised kernel table and the portable one on equal inputs and bounds the difference of
// each element. The suite's parameter is a function that returns a table, or null where the
// processor lacks the instructions, in which case the test skips itself. Matrix inputs come from
// seeded values(), and the activations get a dense sweep plus chosen edge points.
const Table& portable() { return onnx_stream::detail::kernels::portable(); }

class Kernels : public ::testing::TestWithParam<const Table* (*)()> {
protected:
    // The getter is called inside the running test, so the result must be checked for null before
    // it is used.
    const Table* vector_table() const { return GetParam()(); }
};

TEST_P(Kernels, GemvAgreesWithThePortableKernel) {
    const Table* v = vector_table();
    if (!v) GTEST_SKIP() << "this processor lacks the instructions";
    for (std::size_t m : {1u, 3u, 4u, 7u, 768u})
        for (std::size_t k : {1u, 7u, 8u, 9u, 31u, 256u}) {
            const auto w = values(m * k, 1), x = values(k, 2);
            std::vector<float> a(m), b(m);
            portable().gemv(w.data(), x.data(), a.data(), m, k);
            v->gemv(w.data(), x.data(), b.data(), m, k);
            // Rounding error in a sum of k products grows roughly with the square root of k, and
            // the bound follows it: 1e-5 for k = 1, 1.6e-4 for k = 256.
            for (std::size_t i = 0; i < m; ++i)
                ASSERT_NEAR(a[i], b[i], 1e-5f * std::sqrt(float(k))) << m << "x" << k;
        }
}

TEST_P(Kernels, GemmAgreesWithThePortableKernel) {
    const Table* v = vector_table();
    if (!v) GTEST_SKIP() << "this processor lacks the instructions";
    for (std::size_t m : {1u, 4u, 5u, 64u})
        for (std::size_t n : {1u, 8u, 13u, 16u, 17u, 45u, 96u})
            for (std::size_t k : {1u, 9u, 64u})
                for (bool acc : {false, true}) {
                    // Leading dimensions wider than the matrices, as grouped layouts use them.
                    const std::size_t lda = k + 3, ldb = n + 5, ldc = n + 2;
                    // c0 starts with non-zero values, so a kernel that ignored acc would show:
                    // false has to overwrite them and true has to add to them.
                    const auto a = values(m * lda, 3), b = values(k * ldb, 4), c0 = values(m * ldc, 5);
                    auto c1 = c0, c2 = c0;
                    portable().gemm(a.data(), lda, b.data(), ldb, c1.data(), ldc, m, n, k, acc);
                    v->gemm(a.data(), lda, b.data(), ldb, c2.data(), ldc, m, n, k, acc);
                    // The loop covers m * ldc and not m * n, so a stray write into the two spare
                    // columns of a row is noticed as well.
                    for (std::size_t i = 0; i < m * ldc; ++i)
                        ASSERT_NEAR(c1[i], c2[i], 1e-5f * std::sqrt(float(k))) << m << "x" << n << "x" << k;
                }
}

TEST_P(Kernels, ActivationsAgreeWithThePortableKernel) {
    const Table* v = vector_table();
    if (!v) GTEST_SKIP() << "this processor lacks the instructions";
    std::vector<float> x;
    for (float t = -100.f; t <= 100.f; t += 0.0137f) x.push_back(t);
    // Adds both signed zeros, tiny values, both sides of 0.625 and large arguments; exp(88) still
    // fits in a float while exp(200) overflows.
    for (float t : {0.f, -0.f, 1e-8f, -1e-8f, 0.6249f, 0.625f, 0.6251f, 88.f, -88.f, 200.f, -200.f})
        x.push_back(t);
    for (auto [name, f, g] : {std::tuple{"sigmoid", portable().sigmoid, v->sigmoid},
                              std::tuple{"tanh", portable().tanh, v->tanh}}) {
        for (std::size_t n : {x.size(), std::size_t{5}}) {  // 5: only the remainder path
            // The kernels work in place, so each one gets its own copy and x keeps the arguments
            // for the failure message.
            auto a = std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)), b = a;
            f(a.data(), n);
            g(b.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_NEAR(a[i], b[i], 3e-7f + 3e-7f * std::fabs(a[i])) << name << "(" << x[i] << ")";
        }
    }
}

// The name depends on the position in Values, so a further table needs a name of its own here;
// test names must be unique.
INSTANTIATE_TEST_SUITE_P(Vector, Kernels,
                         ::testing::Values(&onnx_stream::detail::kernels::avx2,
                                           &onnx_stream::detail::kernels::avx512),
                         [](const auto& info) { return info.index == 0 ? "avx2" : "avx512"; });

}  // namespace
}  // namespace onnx_stream::testing
