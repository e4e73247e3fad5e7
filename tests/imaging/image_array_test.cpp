/*
 * Checks array2d: element (x, y) sits at x + width * y, with x varying fastest. Extents count in
 * equality, and a negative extent gives an empty array equal to one of zero width.
 */
#include "imaging/image_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using image_array::array2d;

TEST(ImageArray, ColumnMajorWithXFastest) {
  array2d<std::int32_t> a(3, 2);
  for (std::int32_t y = 0; y < 2; ++y) {
    for (std::int32_t x = 0; x < 3; ++x) a(x, y) = 10 * y + x;
  }
  EXPECT_EQ(std::vector<std::int32_t>(a.begin(), a.end()), (std::vector<std::int32_t>{0, 1, 2, 10, 11, 12}));
  // Index 4 is x = 1, y = 1: 1 + 3 * 1.
  EXPECT_EQ(a.data()[4], a(1, 1));
  EXPECT_EQ(a.size(), 6u);
}

TEST(ImageArray, ExtentsAndEquality) {
  const array2d<float> filled(2, 3, 1.5f);
  EXPECT_EQ(filled.width(), 2);
  EXPECT_EQ(filled.height(), 3);
  EXPECT_EQ(filled(1, 2), 1.5f);
  // Equal elements in other extents are not equal arrays.
  EXPECT_NE(filled, array2d<float>(3, 2, 1.5f));
  EXPECT_EQ(array2d<double>(-4, 5), array2d<double>(0, 5));
  EXPECT_TRUE(array2d<double>(-4, 5).empty());
  EXPECT_EQ(array2d<double>(), array2d<double>(0, 0));
}

}  // namespace
