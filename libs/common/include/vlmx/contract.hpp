// Contract checks: a broken invariant stops the program with a message.
#pragma once
#include <fmt/format.h>

namespace vlmx {

[[noreturn]] void contract_failed(std::string_view message);

}  // namespace vlmx

// Stops the program with the formatted message when `cond` is false.
#define VLMX_CHECK(cond, ...)                                    \
    do {                                                         \
        if (!(cond)) [[unlikely]] {                              \
            ::vlmx::contract_failed(::fmt::format(__VA_ARGS__)); \
        }                                                        \
    } while (false)
