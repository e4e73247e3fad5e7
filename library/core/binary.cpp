/*
 * Conversions for the one-byte type. Integers are clamped into 0 to 255, signed 8-bit values and
 * chars keep their bit pattern, and strings convert to and from byte vectors one character per
 * byte, in the same order.
 */
#include "core/binary.hpp"

#include <algorithm>

namespace binary {

void assign_byte_from_int(byte& target, std::int32_t value) { target = int_to_byte(value); }

// Clamping before the cast keeps out-of-range values from wrapping: 300 stores 255 and -5 stores
// 0.
byte int_to_byte(std::int32_t value) { return byte{static_cast<std::uint8_t>(std::clamp(value, 0, 255))}; }

void assign_int_from_byte(std::int32_t& target, byte value) { target = byte_to_int(value); }

std::int32_t byte_to_int(byte value) { return value.bits; }

void assign_byte_from_rawbytes(byte& target, std::int8_t raw) { target = rawbytes_to_byte(raw); }

void assign_rawbytes_from_byte(std::int8_t& target, byte value) { target = static_cast<std::int8_t>(value.bits); }

// The cast to uint8_t keeps the bits, so -1 becomes 255, and assign_rawbytes_from_byte turns 255
// back into -1.
byte rawbytes_to_byte(std::int8_t raw) { return byte{static_cast<std::uint8_t>(raw)}; }

char byte_to_char(byte value) { return static_cast<char>(value.bits); }

bool byte_eq_byte(byte a, byte b) { return a.bits == b.bits; }

bool byte_neq_byte(byte a, byte b) { return a.bits != b.bits; }

std::vector<byte> string_to_bytevector(std::string_view text) {
  std::vector<byte> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i].bits = static_cast<std::uint8_t>(text[i]);
  return out;
}

void assign_bytevector_from_string(std::vector<byte>& target, std::string_view text) {
  target = string_to_bytevector(text);
}

void assign_bytevector_from_varstr(std::vector<byte>& target, const iso_varying_string::varying_string& text) {
  // The vector only grows. When it is longer than the string, the elements past the string's
  // length keep their old values.
  if (target.size() < text.chars.size()) target.resize(text.chars.size());
  for (std::size_t i = 0; i < text.chars.size(); ++i) target[i].bits = static_cast<std::uint8_t>(text.chars[i]);
}

std::string bytevector_to_string(std::span<const byte> bytes) {
  std::string out(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<char>(bytes[i].bits);
  return out;
}

void assign_string_from_bytevector(std::string& target, std::span<const byte> bytes) {
  target = bytevector_to_string(bytes);
}

void assign_varstr_from_bytevector(iso_varying_string::varying_string& target, std::span<const byte> bytes) {
  target.chars = bytevector_to_string(bytes);
}

}  // namespace binary
