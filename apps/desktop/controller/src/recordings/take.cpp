// Naming a new take and making its folder.
#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "controller/recordings/folder.hpp"

namespace recordings {
namespace {

namespace fs = std::filesystem;

// The take-id rule accepts suffixes of at most 6 digits: a higher number
// would make a take that can never be listed or deleted.
constexpr int kLastTakeNumber = 999999;

// Without following a link: a dangling link at a name is taken too, since
// creating the take there would fail.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string local_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, n);
}

std::optional<std::string> free_take_id(const fs::path& folder, const std::string& stamp) {
    std::string id = stamp;
    for (int counter = 1;;) {
        if (!taken(folder / file_name(id, kOriginal)) && !taken(folder / file_name(id, kProcessed)))
            return id;
        if (++counter > kLastTakeNumber) return std::nullopt;
        id = fmt::format("{}-{}", stamp, counter);
    }
}

std::expected<void, std::string> create_private_folder(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(std::system_category().message(errno));
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::unexpected(std::string("Not a directory"));
    return {};
}

audio_engine::recording::RecordRequest request_for(const fs::path& folder, std::string_view id,
                                                   api::Tracks tracks) {
    audio_engine::recording::RecordRequest request;
    if (tracks != api::Tracks::Processed) request.original = folder / file_name(id, kOriginal);
    if (tracks != api::Tracks::Original) request.processed = folder / file_name(id, kProcessed);
    return request;
}

}  // namespace recordings
