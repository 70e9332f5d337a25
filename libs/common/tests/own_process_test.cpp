/*
 * Checks that text counts as our process id only when the whole of it matches: an added digit or a
 * trailing space is enough to refuse it.
 */
#include "vlmx/own_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

TEST(OwnProcess, OnlyOurWholeProcessIdIsOurs) {
    const std::string ours = std::to_string(::getpid());
    EXPECT_TRUE(vlmx::is_own_process(ours));
    EXPECT_FALSE(vlmx::is_own_process(std::to_string(::getpid() + 1)));
    EXPECT_FALSE(vlmx::is_own_process(ours + "0"));
    EXPECT_FALSE(vlmx::is_own_process(ours + " "));
    EXPECT_FALSE(vlmx::is_own_process(""));
    EXPECT_FALSE(vlmx::is_own_process("abc"));
}
