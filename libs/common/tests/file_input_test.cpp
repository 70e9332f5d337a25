/*
 * Runs the bounded file reader and the backup helper on real files. Each test gets its own
 * temporary directory, made before it and deleted with its contents afterwards, so the tests share
 * no files.
 */
#include "vlmx/file_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

class FileInput : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vlmx-file-input-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so pattern holds the real directory name
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(std::string_view name, std::string_view text) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the path is returned.
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

// Each kind of thing that may stand where a small file is expected; none may
// block or be read past the bound.
TEST_F(FileInput, ReadsOnlyARegularFileWithinTheBound) {
    const fs::path fifo = dir_ / "fifo";
    // Opening a fifo that has no writer normally blocks, so a reader that fails to refuse it would
    // hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    struct Case {
        fs::path path;
        std::size_t bound;
        std::error_code want;
    } cases[] = {
        {write("small", "{}"), 2, {}},
        {write("large", "{} "), 2, vlmx::FileInputErrc::TooLarge},
        {fifo, 1 << 20, vlmx::FileInputErrc::NotRegular},
        {"/dev/zero", 1 << 20, vlmx::FileInputErrc::NotRegular},
        {dir_ / "folder", 1 << 20, vlmx::FileInputErrc::NotRegular},
        {dir_ / "missing", 1 << 20, std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    // An empty want means success. "{}" is two bytes and just fits the bound of 2; "{} " is one
    // byte over.
    for (const auto& c : cases) {
        const auto read = vlmx::read_regular_file(c.path, c.bound);
        if (!c.want) {
            EXPECT_EQ(read.value_or("(refused)"), "{}") << c.path;
        } else {
            ASSERT_FALSE(read.has_value()) << c.path;
            EXPECT_EQ(read.error(), c.want) << c.path << ": " << read.error().message();
        }
    }
}

TEST_F(FileInput, BackupsKeepTheOldestAndTheNewestOnly) {
    const fs::path settings = dir_ / "settings.json";
    for (const char* text : {"first", "second", "third"}) {
        write("settings.json", text);
        ASSERT_TRUE(vlmx::keep_as_backup(settings).has_value());
        // The original is moved away, so each round has to write it anew.
        EXPECT_FALSE(fs::exists(settings));
    }
    auto read = [](const fs::path& path) { return vlmx::read_regular_file(path, 100).value_or("(none)"); };
    EXPECT_EQ(read(vlmx::backup_path(settings, 0)), "first");
    // The second round filled this slot with "second" and the third replaced it.
    EXPECT_EQ(read(vlmx::backup_path(settings, 1)), "third");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
