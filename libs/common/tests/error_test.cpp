/*
 * Checks that wrapping puts the new message in front of the inner error's message and causes,
 * while message() returns the outermost text alone.
 */
#include "vlmx/error.hpp"

#include <gtest/gtest.h>

TEST(Error, JoinsMessageAndCausesWithColons) {
    vlmx::Error inner("unexpected end of file");
    inner.caused_by("offset 12");
    const auto outer = vlmx::Error::wrap("could not read model", inner);
    EXPECT_EQ(outer.message(), "could not read model");
    EXPECT_EQ(outer.full_text(), "could not read model: unexpected end of file: offset 12");
    EXPECT_EQ(vlmx::Error("alone").full_text(), "alone");
}
