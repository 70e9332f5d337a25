// Reading the JSON spelling of an enumeration: the member whose word matches
// exactly (case matters), numbered in declaration order.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace session::detail {

template <typename E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace session::detail
