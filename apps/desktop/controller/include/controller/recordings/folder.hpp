// The recordings folder: take ids, listing the takes of the folder and of
// the former product's folder, deleting them, and naming a new take. A take
// is the "{id}-original.wav" and "{id}-processed.wav" files of one id; an id
// that is not a take id is never joined into a path. Keeps no state; every
// call blocks on the file system.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/recording.hpp"
#include "records/choices.hpp"
#include "records/recordings.hpp"

namespace recordings {

inline constexpr std::string_view kOriginal = "original";
inline constexpr std::string_view kProcessed = "processed";

// "YYYYMMDD-HHMMSS" with an optional "-N" of 1 to 6 digits.
bool is_stamp(std::string_view text);

// <base>/Loomtone/Recordings for <base>/Vellumix/Recordings; none otherwise.
std::optional<std::filesystem::path> legacy_dir_for(const std::filesystem::path& recordings_dir);

// "{id}-{track}.wav".
std::string file_name(std::string_view id, std::string_view track);

// The takes of one folder, newest id first; a missing folder has none.
std::vector<api::RecordingTake> list(const std::filesystem::path& folder);
// The takes of the recordings folder and of its former product's folder, merged.
std::vector<api::RecordingTake> list_all(const std::filesystem::path& recordings_dir);

// The paths removed (never empty), or the user's error text.
std::expected<std::vector<std::string>, std::string> delete_take(const std::filesystem::path& folder,
                                                                 std::string_view id);
std::expected<std::vector<std::string>, std::string> delete_take_all(
    const std::filesystem::path& recordings_dir, std::string_view id);
// Every take in both folders; the number of files removed.
std::expected<std::uint64_t, std::string> delete_all(const std::filesystem::path& recordings_dir);

// "%Y%m%d-%H%M%S" of `when` in local time.
std::string local_stamp(std::chrono::system_clock::time_point when);
// The stamp, or the stamp with -2, -3 … when a file of that id exists in
// `folder`; none when every number up to 999999 is taken.
std::optional<std::string> free_take_id(const std::filesystem::path& folder, const std::string& stamp);
// Creates the folder and its missing parents, each new one 0700.
std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder);

// The files of a take of `tracks`: the original track's first.
audio_engine::recording::RecordRequest request_for(const std::filesystem::path& folder, std::string_view id,
                                                   api::Tracks tracks);

}  // namespace recordings
