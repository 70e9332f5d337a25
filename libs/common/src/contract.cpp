/*
 * Ends the process through abort() after writing and flushing the message to standard error.
 */
#include "vlmx/contract.hpp"

#include <cstdio>
#include <cstdlib>

namespace vlmx {

void contract_failed(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace vlmx
