// Number texts of the model configuration: unsigned decimal integers with an
// optional leading '+', and floats in decimal or exponent notation.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace sievenet::runner::detail {

std::expected<std::size_t, std::string> parse_unsigned(std::string_view text);
std::expected<float, std::string> parse_float(std::string_view text);

}  // namespace sievenet::runner::detail
