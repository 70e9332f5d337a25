/*
 * Checks the search for a program along a colon-separated list of directories. The fixture builds
 * a temporary tree with one real program and several lookalikes, and the tests vary the list, the
 * working directory and the name. The last test uses the process's own PATH instead.
 */
#include "vlmx/program_path.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// bin/tool is executable, text/tool is not, folder/tool is a directory and
// link/tool a symbolic link to bin/tool.
class FindOnPath : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vlmx-program-path-XXXXXX").string();
        // Fills in the X characters of pattern, which is why dir_ is set from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // folder/tool is made as a directory, so the name exists there without being a file to
        // run.
        for (const char* sub : {"bin", "text", "folder/tool", "link"}) fs::create_directories(dir_ / sub);
        std::ofstream(dir_ / "bin/tool") << "#!/bin/sh\n";
        // A file made by ofstream has no execute permission until it is given here.
        fs::permissions(dir_ / "bin/tool", fs::perms::owner_all);
        std::ofstream(dir_ / "text/tool") << "not a program\n";
        fs::permissions(dir_ / "text/tool", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(dir_ / "bin/tool", dir_ / "link/tool");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string at(std::string_view sub) const { return (dir_ / sub).string(); }
    fs::path dir_;
};

// Unsuitable entries are passed over and the search goes on. A trailing slash is not doubled in
// the result, a symbolic link is returned under its own path rather than its target's, and empty
// entries are skipped.
TEST_F(FindOnPath, TakesTheFirstExecutableFileInAnAbsoluteDirectory) {
    const std::string bin = at("bin"), text = at("text"), folder = at("folder"), link = at("link");
    struct Case {
        std::string search_path;
        std::optional<std::string> want;
    } cases[] = {
        {bin, bin + "/tool"},
        {bin + "/", bin + "/tool"},
        {text + ":" + folder + ":" + bin, bin + "/tool"},
        {link + ":" + bin, link + "/tool"},
        {"::" + bin + ":", bin + "/tool"},
        {text + ":" + folder, std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vlmx::find_on_path("tool", c.search_path), c.want) << c.search_path;
    }
}

// A relative or empty entry names the working directory: a program there
// must not be found, wherever the caller happens to stand.
TEST_F(FindOnPath, IgnoresEntriesThatDependOnTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    // From here "." and the empty entry both lead to a real executable, so an empty result proves
    // that the entries were ignored.
    fs::current_path(dir_ / "bin");
    const auto from_dot = vlmx::find_on_path("tool", ".");
    const auto from_empty = vlmx::find_on_path("tool", ":");
    fs::current_path(dir_);
    const auto from_relative = vlmx::find_on_path("tool", "bin");
    // The working directory belongs to the whole process, and TearDown is about to delete the
    // current one, so it is restored before any check.
    fs::current_path(before);
    EXPECT_EQ(from_dot, std::nullopt);
    EXPECT_EQ(from_empty, std::nullopt);
    EXPECT_EQ(from_relative, std::nullopt);
}

// bin/tool does exist below the searched directory, and /bin/sh is normally a real program, so a
// plain lookup could succeed; the slash alone must rule them out.
TEST_F(FindOnPath, RefusesNamesThatAreNotPlainProgramNames) {
    for (const char* name : {"", "bin/tool", "../bin/tool", "/bin/sh"}) {
        EXPECT_EQ(vlmx::find_on_path(name, dir_.string()), std::nullopt) << name;
    }
}

TEST(FindOnProcessPath, SearchesThePathVariable) {
    EXPECT_TRUE(vlmx::find_on_path("sh"));
    EXPECT_FALSE(vlmx::find_on_path("vlmx-no-such-program"));
}

}  // namespace
