/*
 * Checks the byte helpers in the binary namespace. Integers become bytes clamped to 0 to 255, and
 * signed raw bytes map onto that range by wrap-around. Text moves to and from byte vectors one
 * byte per character, embedded zero bytes included.
 */
#include "core/binary.hpp"

#include <gtest/gtest.h>

namespace {

using namespace binary;

TEST(Byte, ClampingAndReading) {
  EXPECT_EQ(byte_to_int(int_to_byte(300)), 255);
  EXPECT_EQ(byte_to_int(int_to_byte(-5)), 0);
  EXPECT_EQ(byte_to_int(int_to_byte(200)), 200);
  // A raw byte of -1 reads as 255, and storing 255 back gives -1, so raw bytes wrap instead of
  // clamping.
  EXPECT_EQ(byte_to_int(rawbytes_to_byte(-1)), 255);
  std::int8_t raw = 0;
  assign_rawbytes_from_byte(raw, int_to_byte(255));
  EXPECT_EQ(raw, -1);
  byte b;
  assign_byte_from_int(b, 65);
  EXPECT_EQ(byte_to_char(b), 'A');
  std::int32_t i = 0;
  assign_int_from_byte(i, b);
  EXPECT_EQ(i, 65);
  // 256 clamps to 255, so the two compare equal.
  EXPECT_TRUE(byte_eq_byte(int_to_byte(256), int_to_byte(255)));
  EXPECT_TRUE(byte_neq_byte(zero_byte, int_to_byte(1)));
}

TEST(Byte, TextAndByteArrays) {
  auto v = string_to_bytevector("Hi ");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(byte_to_int(v[0]), 72);
  EXPECT_EQ(byte_to_int(v[1]), 105);
  EXPECT_EQ(byte_to_int(v[2]), 32);
  EXPECT_EQ(bytevector_to_string(v), "Hi ");
  std::vector<byte> w(5, int_to_byte(9));
  // Only as many elements as the string holds are written; the elements after it keep their 9.
  assign_bytevector_from_varstr(w, iso_varying_string::var_str_("\xe9z"));
  EXPECT_EQ(byte_to_int(w[0]), 233);
  EXPECT_EQ(byte_to_int(w[2]), 9);
  iso_varying_string::varying_string s;
  assign_varstr_from_bytevector(s, v);
  EXPECT_EQ(s.chars, "Hi ");
  std::string t;
  assign_string_from_bytevector(t, string_to_bytevector(std::string("a\0b", 3)));
  EXPECT_EQ(t, std::string("a\0b", 3));
}

}  // namespace
