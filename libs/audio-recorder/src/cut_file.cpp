/*
 * Repairs a file through one descriptor: it checks what was opened, rewrites the header, and only
 * then cuts the tail.
 */
#include "cut_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "audio_recorder/wav_writer.hpp"

namespace audio_recorder {
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::uint64_t, std::string> settle_cut_file(const std::filesystem::path& path) {
    // Never through a link: only the file the recorder made is touched.
    const Fd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return std::unexpected(os_text(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(os_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Without a whole header there are no samples; the file is left as it is.
    if (size < kWavHeaderBytes) return std::uint64_t{0};
    // The RIFF size field counts the file without its first 8 bytes, data + 60, and must fit 32
    // bits.
    constexpr std::uint64_t kLargestData = std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - 8);
    // Rounds down to whole samples: 1075 bytes hold 1007 after the header, so 1004 count, giving
    // 251 samples and a cut at 1072.
    const std::uint64_t data = std::min((size - kWavHeaderBytes) / 4 * 4, kLargestData / 4 * 4);
    const auto header = wav_header(static_cast<std::uint32_t>(data));
    std::size_t done = 0;
    while (done < header.size()) {
        const ssize_t n =
            ::pwrite(file.fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO instead of looping
        // forever.
        if (n <= 0) return std::unexpected(os_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(file.fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0)
        return std::unexpected(os_text(errno));
    return data / 4;
}

}  // namespace audio_recorder
