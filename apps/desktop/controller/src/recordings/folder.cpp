// Take ids and listing the recordings folders.
#include "controller/recordings/folder.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <system_error>
#include <vlmx/text.hpp>

namespace recordings {
namespace {

namespace fs = std::filesystem;

// Both bounds are inclusive. Comparing characters directly accepts ASCII digits only, whatever the
// locale.
bool digits(std::string_view part, std::size_t min, std::size_t max) {
    return part.size() >= min && part.size() <= max &&
           std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

// The take id of a take file's name, if it is one.
std::optional<std::string> take_of(std::string_view name) {
    for (std::string_view track : {kOriginal, kProcessed}) {
        const std::string tail = fmt::format("-{}.wav", track);
        // The size test also rejects a name that is nothing but the tail, which would leave an
        // empty id.
        if (name.size() <= tail.size() || !name.ends_with(tail)) continue;
        const std::string_view id = name.substr(0, name.size() - tail.size());
        if (is_stamp(id)) return std::string(id);
    }
    return std::nullopt;
}

// Text of a path with invalid UTF-8 replaced.
std::string path_text(const fs::path& path) { return vlmx::encode_utf8(vlmx::decode_utf8(path.native())); }

// Times before 1970 become 0. Otherwise 1700000000 s and 250000000 ns give 1700000000250; the
// widening comes before the multiplication, so it is done in 64 bits.
std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// An id starts with date and time at fixed width, so descending text order puts the newest second
// first.
void sort_takes(std::vector<api::RecordingTake>& takes) {
    std::ranges::stable_sort(takes, [](const auto& a, const auto& b) { return a.id > b.id; });
}

// Sums the sizes and keeps the later modification time. The paths are only appended, so callers
// sort them afterwards.
void add_to(api::RecordingTake& take, const api::RecordingTake& more) {
    take.paths.insert(take.paths.end(), more.paths.begin(), more.paths.end());
    take.bytes += more.bytes;
    take.modified_ms = std::max(take.modified_ms, more.modified_ms);
}

}  // namespace

// Splits at each dash and keeps empty parts, so 20250131-093000 and 20250131-093000-2 pass, while
// 20250131-093000- fails on its empty third part. Only digit counts are checked, not whether the
// date exists: 99999999-999999 passes too.
bool is_stamp(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = text.find('-', start);
        parts.push_back(
            text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    return digits(parts[0], 8, 8) && digits(parts[1], 6, 6) && (parts.size() == 2 || digits(parts[2], 1, 6));
}

std::optional<fs::path> legacy_dir_for(const fs::path& recordings_dir) {
    // A path ending in a slash has no filename; parent_path then drops only the slash, so both
    // spellings give the same result.
    const fs::path dir = recordings_dir.has_filename() ? recordings_dir : recordings_dir.parent_path();
    if (dir.filename() != "Recordings") return std::nullopt;
    const fs::path product = dir.parent_path();
    if (product.filename() != "Vellumix") return std::nullopt;
    // Only the default layout has a legacy folder beside it. Whether it exists is not checked
    // here, because list answers with no takes for a missing folder.
    return product.parent_path() / "Loomtone" / "Recordings";
}

std::string file_name(std::string_view id, std::string_view track) {
    return fmt::format("{}-{}.wav", id, track);
}

// A folder that is missing or cannot be opened gives an empty list, not an error.
std::vector<api::RecordingTake> list(const fs::path& folder) {
    std::vector<api::RecordingTake> takes;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return takes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const auto id = take_of(path_text(path.filename()));
        if (!id) continue;
        struct stat st {};
        // The same test as in the deletion: links and folders named like a take are neither listed
        // nor removed.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        api::RecordingTake file{
            *id, {path_text(path)}, static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
        // The two tracks of a take are separate files that may turn up in any order; the second is
        // merged into the entry made by the first.
        auto same = std::ranges::find(takes, *id, &api::RecordingTake::id);
        if (same != takes.end()) {
            add_to(*same, file);
        } else {
            takes.push_back(std::move(file));
        }
    }
    // Directory order is unspecified, so sorting gives the same path order on each call.
    for (auto& take : takes) std::ranges::stable_sort(take.paths);
    sort_takes(takes);
    return takes;
}

// A take id present in both folders becomes one entry, which matches delete_take_all removing that
// id from both.
std::vector<api::RecordingTake> list_all(const fs::path& recordings_dir) {
    auto takes = list(recordings_dir);
    const auto legacy = legacy_dir_for(recordings_dir);
    if (!legacy) return takes;
    for (auto& take : list(*legacy)) {
        auto same = std::ranges::find(takes, take.id, &api::RecordingTake::id);
        if (same != takes.end()) {
            add_to(*same, take);
            // The merge appended the legacy paths behind sorted ones, so the order has to be
            // restored.
            std::ranges::stable_sort(same->paths);
        } else {
            takes.push_back(std::move(take));
        }
    }
    sort_takes(takes);
    return takes;
}

}  // namespace recordings
