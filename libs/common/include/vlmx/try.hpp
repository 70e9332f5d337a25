// Early return for functions that answer std::expected: on an error value,
// the enclosing function returns that error at once.
//     VLMX_TRY(check(x));                  // discards the value
//     VLMX_TRY_ASSIGN(node, parse(text));  // declares `node` from the value
#pragma once
#include <expected>
#include <utility>

#define VLMX_TRY(expr)                                                 \
    do {                                                               \
        auto vlmx_try_r_ = (expr);                                     \
        if (!vlmx_try_r_) return std::unexpected(vlmx_try_r_.error()); \
    } while (0)

#define VLMX_TRY_ASSIGN(var, expr)                                   \
    auto var##_vlmx_r = (expr);                                      \
    if (!var##_vlmx_r) return std::unexpected(var##_vlmx_r.error()); \
    auto var = std::move(*var##_vlmx_r)
