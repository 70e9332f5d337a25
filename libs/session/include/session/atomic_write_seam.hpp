// The system calls of write_atomic, replaceable in tests so that each step
// can be made to fail. Production code never touches this.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace session::store::seam {

struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};

// The real calls.
FileCalls system_calls();

// Replaces the calls write_atomic makes (process-wide); returns the old set.
FileCalls set_file_calls(FileCalls calls);

}  // namespace session::store::seam
