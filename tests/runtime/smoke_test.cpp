/*
 * Checks that list_text prints 1.5f as one fixed-width, blank-padded field.
 */
#include <gtest/gtest.h>
#include "runtime/list_io.hpp"
TEST(Smoke, Line) { EXPECT_EQ(runtime::list_text(1.5f), "   1.50000000    "); }
