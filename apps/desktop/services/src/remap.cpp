#include <unicode/uchar.h>

#include <vector>

#include "services/migrate.hpp"
#include "vlmx/text.hpp"

namespace migrate {
namespace {

constexpr std::string_view former_prefix = "dev.local.loomtone.";
constexpr std::string_view new_prefix = "com.vellumix.";
constexpr std::string_view new_name = "Vellumix";

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A letter or a digit in the Unicode sense: alphabetic, or a number of any kind.
bool is_alphanumeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
           type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::optional<std::string> remap_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        auto found = text.find(former_prefix, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, found - at)).append(new_prefix);
        at = found + former_prefix.size();
    }
    // The former name is ASCII, so no other case form of it can be longer
    // or shorter than its bytes.
    if (out.size() >= former_name.size() &&
        ascii_iequal(std::string_view(out).substr(0, former_name.size()), former_name)) {
        std::string_view rest = std::string_view(out).substr(former_name.size());
        bool whole_word =
            rest.empty() || !is_alphanumeric(vlmx::decode_utf8(vlmx::scalar_prefix(rest, 1))[0]);
        if (whole_word) out = std::string(new_name) + std::string(rest);
    }
    if (out == text) return std::nullopt;
    return out;
}

std::size_t remap_json(nlohmann::json& value) {
    std::size_t changed = 0;
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json* item = pending.back();
        pending.pop_back();
        if (item->is_string()) {
            if (auto text = remap_text(item->get_ref<const std::string&>())) {
                *item = std::move(*text);
                ++changed;
            }
        } else if (item->is_structured()) {
            // Pushed in reverse so that items are visited in their order.
            for (auto it = item->rbegin(); it != item->rend(); ++it) pending.push_back(&*it);
        }
    }
    return changed;
}

}  // namespace migrate
