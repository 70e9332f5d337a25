// The ways model-fuzz damages an archive. Bit flips and cuts damage the
// gzip stream itself and must always be refused; the others change what is
// inside a well-formed stream (a tar header, a configuration value, graph
// bytes) and may load or be refused, but never crash or run away with memory.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tar.hpp"

namespace model_fuzz {

enum class Kind : std::uint8_t { BitFlips, Cut, TarHeader, ConfigValue, GraphBytes };
inline constexpr Kind kKinds[] = {Kind::BitFlips, Kind::Cut, Kind::TarHeader, Kind::ConfigValue,
                                  Kind::GraphBytes};
std::string_view kind_name(Kind kind);
inline bool damages_gzip(Kind kind) { return kind == Kind::BitFlips || kind == Kind::Cut; }

struct Original {
    std::vector<std::uint8_t> compressed;
    std::string tar;
    TarListing listing;
};

struct Mutant {
    std::vector<std::uint8_t> bytes;
    std::string what;  // one line saying what was changed
};

Mutant mutate(Kind kind, const Original& original, std::mt19937_64& rng);

}  // namespace model_fuzz
