#include "noise_suppression/deep_filter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sievenet/testing/archive_builder.hpp"

namespace {

namespace fs = std::filesystem;
using noise_suppression::DeepFilterSuppressor;
using noise_suppression::ModelSource;

const std::string kModels = VLMX_MODELS_DIR;

// A scratch folder removed with the fixture.
class Scratch {
public:
    Scratch() : dir_(fs::temp_directory_path() / fmt::format("deep-filter-test-{}", ::getpid())) {
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }

    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    fs::path dir_;
};

TEST(DeepFilterSuppressor, LowLatencyEmbeddedModelIsMissingFromThisBuild) {
    if (DeepFilterSuppressor::has_embedded_low_latency_model()) {
        GTEST_SKIP() << "this build embeds a low-latency model";
    }
    auto s = DeepFilterSuppressor::create(ModelSource::Embedded{true}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(),
              "embedded DeepFilterNet3-LL weights are unreadable: this build carries no low-latency model");
}

TEST(DeepFilterSuppressor, MissingFileCannotBeLoaded) {
    auto s = DeepFilterSuppressor::create(ModelSource::File{"/nonexistent/models/custom.tar.gz"}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(),
              "cannot load model /nonexistent/models/custom.tar.gz: Could not open model tar file.: "
              "No such file or directory");
}

struct NameCase {
    const char* label;
    std::string file;     // written in the scratch folder
    std::string suffix;   // appended to the path handed over
    std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ModelFileName : public testing::TestWithParam<NameCase> {};

TEST_P(ModelFileName, NamesTheModelInItsMessages) {
    const auto& c = GetParam();
    Scratch scratch;
    // An archive without a filter section: refused before any graph is read.
    const auto path = scratch.write(c.file, sievenet::testing::make_archive(
                                                {{"config.ini", "[train]\nmodel = deepfilternet3\n"}}));
    auto s = DeepFilterSuppressor::create(ModelSource::File{path.native() + c.suffix}, 12.0f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("model '{}' has an invalid or incomplete configuration", c.name));
}

INSTANTIATE_TEST_SUITE_P(Paths, ModelFileName,
                         testing::Values(NameCase{"plain", "custom.tar.gz", "", "custom.tar.gz"},
                                         NameCase{"invalid_utf8", "m\xff.tar.gz", "", "m\xEF\xBF\xBD.tar.gz"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
