/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "vlmx/thread_name.hpp"

#include <pthread.h>

namespace vlmx {

void set_current_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    // Fourteen letters and "é" make 16 bytes; byte 15 is a continuation byte, so 15 goes back to
    // 14.
    std::size_t len = std::min(name.size(), kMax);
    // Do not cut a UTF-8 sequence in half.
    if (len < name.size()) {
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    std::string cut(name.substr(0, len));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buffer[64] = {};
    // A failed read gives an empty name.
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace vlmx
