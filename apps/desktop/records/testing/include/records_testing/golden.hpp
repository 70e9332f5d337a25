// The golden JSON texts the page's tests read (apps/desktop/web/tests/golden):
// a test hands over the text a record writes; with VLMX_UPDATE_GOLDEN=1 the
// file is written, otherwise the test fails on any difference from it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace records_testing {

inline std::filesystem::path golden_path(std::string_view name) {
    return std::filesystem::path(VLMX_GOLDEN_DIR) / (std::string(name) + ".json");
}

inline void expect_golden(std::string_view name, const std::string& text) {
    const auto path = golden_path(name);
    const char* update = std::getenv("VLMX_UPDATE_GOLDEN");
    if (update && std::string_view(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text << '\n';
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing: run the test with VLMX_UPDATE_GOLDEN=1 to write it";
    std::ostringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), text + '\n')
        << path << " differs from what the record writes: if the change is meant, run the test with "
        << "VLMX_UPDATE_GOLDEN=1 and let the page's tests check the new text";
}

}  // namespace records_testing
