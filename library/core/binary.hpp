// byte: one unsigned byte, 0 to 255.  Integers are clamped into that range
// when stored; raw 8-bit integers convert by copying their bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/varying_string.hpp"

namespace binary {

struct byte {
  std::uint8_t bits = 0;
};

inline constexpr byte zero_byte{0};

void assign_byte_from_int(byte& target, std::int32_t value);
byte int_to_byte(std::int32_t value);
void assign_int_from_byte(std::int32_t& target, byte value);
std::int32_t byte_to_int(byte value);
void assign_byte_from_rawbytes(byte& target, std::int8_t raw);
void assign_rawbytes_from_byte(std::int8_t& target, byte value);
byte rawbytes_to_byte(std::int8_t raw);
char byte_to_char(byte value);
bool byte_eq_byte(byte a, byte b);
bool byte_neq_byte(byte a, byte b);

std::vector<byte> string_to_bytevector(std::string_view text);
void assign_bytevector_from_string(std::vector<byte>& target, std::string_view text);
// Elements 1 to the string's length are set; the array grows when it holds fewer.
void assign_bytevector_from_varstr(std::vector<byte>& target, const iso_varying_string::varying_string& text);
std::string bytevector_to_string(std::span<const byte> bytes);
void assign_string_from_bytevector(std::string& target, std::span<const byte> bytes);
void assign_varstr_from_bytevector(iso_varying_string::varying_string& target, std::span<const byte> bytes);

inline bool operator==(byte a, byte b) { return byte_eq_byte(a, b); }

}  // namespace binary
