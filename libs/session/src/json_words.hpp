// The JSON spellings of each enumeration of the settings record, in member
// order, as the readers match them and name them in their faults.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "session/room_settings.hpp"
#include "session/settings.hpp"

namespace session::json_detail {

template <typename E, std::size_t N>
constexpr std::array<std::string_view, N> words_of() {
    std::array<std::string_view, N> words{};
    for (std::size_t i = 0; i < N; ++i) words[i] = to_text(static_cast<E>(i));
    return words;
}

inline const auto kModeWords = words_of<settings::ModeSetting, 6>();
inline const auto kModelWords = words_of<settings::Model, 2>();
inline const auto kColorWords = words_of<settings::NoiseColorSetting, 3>();
inline const auto kRoleWords = words_of<room_settings::RoomRoleSetting, 3>();
inline const auto kRoomModeWords = words_of<room_settings::RoomModeSetting, 2>();
inline constexpr std::array<std::string_view, 2> kKindWords{"noise", "file"};

}  // namespace session::json_detail
