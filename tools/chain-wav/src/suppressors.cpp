#include "chain_wav/suppressors.hpp"

#include <array>

namespace chain_wav {

namespace {

std::expected<std::unique_ptr<audio_core::suppressor::NoiseSuppressor>, std::string> make_none(float) {
    return nullptr;
}

constexpr std::array kChoices = {
    SuppressorChoice{"none", "no noise suppressor (480-sample hops)", &make_none},
};

}  // namespace

std::span<const SuppressorChoice> suppressor_choices() { return kChoices; }

const SuppressorChoice* find_suppressor(std::string_view name) {
    for (const SuppressorChoice& c : kChoices) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace chain_wav
