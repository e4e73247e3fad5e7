// A chained hash table from byte-string keys to byte-string values.
//
// Keys are hashed with Bob Jenkins' lookup2 function; the low bits of the
// hash choose the bucket, and each bucket holds a chain of items in the order
// they were added.  The bucket count doubles when the items reach half of it.
// The table keeps a cursor (bucket and current item) through which items are
// found, visited in order, read and deleted.  Typed front ends store 32-bit
// integers, single-precision values and texts as their bytes in memory order
// and read them back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/varying_string.hpp"

namespace hash_table {

using byte_array = std::vector<std::uint8_t>;

// A view of bytes: the key or value of one item inside a table, or the
// caller's own bytes.  A view into a table stays valid until the table is
// changed by an add that grows it, a delete, an assignment or destruction.
using rawbytes = std::span<const std::uint8_t>;

// The bytes of a text, one per character, trailing blanks included (no copy).
rawbytes text_bytes(std::string_view text);

// One entry of a bucket's chain.  An item without a key is an empty bucket
// or the end of a chain; every item with a key has a following item.
struct hash_item {
  std::optional<byte_array> key;
  byte_array value;
  std::int32_t hash = 0;
  std::unique_ptr<hash_item> next;

  hash_item() = default;
  // Copies are deep: the whole chain after the item is copied too.
  hash_item(const hash_item& source);
  hash_item& operator=(const hash_item& source);  // item_assign
  hash_item(hash_item&& source) noexcept = default;
  hash_item& operator=(hash_item&& source) noexcept;
  // Releases the chain after the item one item at a time, so that a long
  // chain never deepens the stack.
  ~hash_item();
};

// The buckets that hold items: one bit per bucket, and above those one bit
// per 64-bit word of the level below, up to a level of one word.  The next
// bucket that holds items is found in a few steps however many buckets
// around it stand empty.
class filled_buckets {
 public:
  // n buckets, all empty.
  void reset(std::size_t n);
  void insert(std::size_t bucket);
  void erase(std::size_t bucket);
  // The first bucket from the given one on that holds items; the bucket
  // count when there is none.
  std::size_t next(std::size_t bucket) const;

 private:
  std::vector<std::vector<std::uint64_t>> levels_;
  std::size_t size_ = 0;
};

struct hash_table_object {
  std::vector<hash_item> table;  // the first item of each bucket's chain; empty: no bucket array
  filled_buckets filled;         // which buckets of table hold items
  std::int32_t bits = 0;         // the table has 2**bits buckets
  std::int32_t mask = 0;         // 2**bits - 1
  std::int32_t count = 0;        // number of stored items
  std::int32_t bucket = 0;       // cursor: bucket (0-based) of the current item
  hash_item* current = nullptr;  // cursor: the current item, or none

  hash_table_object() = default;
  // A copy of the source with its bucket count; its cursor on the last item.
  hash_table_object(const hash_table_object& source);
  // Takes over the source's items; the source is left without bucket array.
  hash_table_object(hash_table_object&& source) noexcept;
  // Assignment merges the source into this table (hash_assign).
  hash_table_object& operator=(const hash_table_object& source);
  ~hash_table_object() = default;

  friend void swap(hash_table_object& a, hash_table_object& b) noexcept;
};

// Life cycle ------------------------------------------------------------------

// A new empty table of 2**bits buckets; whatever the table held is dropped.
// bits below 1 stop the program with a message; so does a table too large
// to allocate (bits above 30 among them).
void hash_create(hash_table_object& table, std::int32_t bits = 8);
// Releases every item and the bucket array and resets every field.  False
// (with a message) for a table that has no bucket array.
bool hash_destroy(hash_table_object& table);
// target = source: merges the source's items into the target in the
// source's walk order, the source's value winning for equal keys.  A target
// without bucket array or with fewer bits is first created anew with the
// source's bits, so that the result is a copy.  Assigning a table to itself
// changes nothing.
void hash_assign(hash_table_object& target, const hash_table_object& source);

// Fills the item with copies of key and value, the hash, and as its next
// item the one given or, when none is given, a new end-of-chain item.
void item_create(hash_item& item, rawbytes key, rawbytes value, std::int32_t hash,
                 std::unique_ptr<hash_item> next = nullptr);
// target = source: copies of key, value, hash and of the chain after it.
void item_assign(hash_item& target, const hash_item& source);
// Releases the item's key and value and every item after it in its chain;
// the item is left without key.
bool item_destroy(hash_item& item);

// Adding ----------------------------------------------------------------------
// True when the item was added; false when the key is already present, in
// which case nothing changes and the cursor is put on the existing item.
// Adding to a table without bucket array first creates it with 256 buckets.

bool hash_add(hash_table_object& table, rawbytes key, rawbytes value);
bool hash_add_int_value(hash_table_object& table, rawbytes key, std::int32_t value);
bool hash_add_real_value(hash_table_object& table, rawbytes key, float value);
bool hash_add_string_value(hash_table_object& table, rawbytes key, std::string_view value);
bool hash_add_int_key(hash_table_object& table, std::int32_t key, rawbytes value);
bool hash_add_int_key_int_value(hash_table_object& table, std::int32_t key, std::int32_t value);
bool hash_add_int_key_real_value(hash_table_object& table, std::int32_t key, float value);
bool hash_add_int_key_string_value(hash_table_object& table, std::int32_t key, std::string_view value);
bool hash_add_string_key(hash_table_object& table, std::string_view key, rawbytes value);
bool hash_add_string_key_int_value(hash_table_object& table, std::string_view key, std::int32_t value);
bool hash_add_string_key_real_value(hash_table_object& table, std::string_view key, float value);
bool hash_add_string_key_value(hash_table_object& table, std::string_view key, std::string_view value);

// Finding: a found item becomes the current item; otherwise the cursor stays.

bool find_item(hash_table_object& table, rawbytes key);
bool find_item_int_key(hash_table_object& table, std::int32_t key);
bool find_item_real_key(hash_table_object& table, float key);
bool find_item_string_key(hash_table_object& table, std::string_view key);

// Cursor ----------------------------------------------------------------------
// The walk visits the buckets in ascending order and each chain in the order
// its items were added.

// Puts the cursor on the first item of the lowest non-empty bucket; false
// for an empty table.
bool first_bucket(hash_table_object& table);
// Moves to the next item of the walk; at the end of the walk the cursor goes
// back to the first item and the result is false.
bool next_item(hash_table_object& table);
// Moves to the first item of the next non-empty bucket; when there is none
// the cursor goes back to the first item and the result is false.
bool next_bucket(hash_table_object& table);
// Deletes the current item; the cursor moves on to the item that followed
// it in the walk (the first item when it was the last, none when the table
// is now empty).  False when the cursor stands on no item.
bool delete_item(hash_table_object& table);

std::int32_t hash_count(const hash_table_object& table);

// Reading the current item.  With no current item these give empty values
// (no bytes, zero, the empty text).
std::int32_t hash(const hash_table_object& table);
rawbytes hash_key(const hash_table_object& table);
rawbytes hash_value(const hash_table_object& table);
std::string hash_key_as_string(const hash_table_object& table);
std::string hash_value_as_string(const hash_table_object& table);
std::int32_t hash_key_as_integer(const hash_table_object& table);
std::int32_t hash_value_as_int(const hash_table_object& table);
float hash_value_as_real(const hash_table_object& table);
byte_array hash_key_as_bytes(const hash_table_object& table);
byte_array hash_value_as_bytes(const hash_table_object& table);

// Every item in walk order; afterwards the cursor stands on the first item.
std::vector<rawbytes> hash_keys(hash_table_object& table);
std::vector<rawbytes> hash_values(hash_table_object& table);
std::vector<iso_varying_string::varying_string> hash_keys_as_strings(hash_table_object& table);
std::vector<iso_varying_string::varying_string> hash_values_as_strings(hash_table_object& table);
std::vector<std::int32_t> hash_keys_as_integers(hash_table_object& table);
std::vector<std::int32_t> hash_values_as_ints(hash_table_object& table);
std::vector<float> hash_values_as_reals(hash_table_object& table);

std::int32_t size_rawbytes(rawbytes bytes);

// Conversions from bytes (target first).  The numeric ones read the first
// four bytes in memory order: fewer bytes are zero-extended, further bytes
// are ignored.
void ass_rawbytes_to_varstring(iso_varying_string::varying_string& target, rawbytes bytes);
void ass_rawbytes_to_string(std::string& target, rawbytes bytes);
void ass_rawbytes_to_int(std::int32_t& target, rawbytes bytes);
void ass_rawbytes_to_real(float& target, rawbytes bytes);
// The bytes into the first elements of the target, which grows to their
// number when it is shorter.
void ass_rawbytes_to_rawbytes(byte_array& target, rawbytes bytes);

inline void assign(iso_varying_string::varying_string& target, rawbytes bytes) { ass_rawbytes_to_varstring(target, bytes); }
inline void assign(std::string& target, rawbytes bytes) { ass_rawbytes_to_string(target, bytes); }
inline void assign(std::int32_t& target, rawbytes bytes) { ass_rawbytes_to_int(target, bytes); }
inline void assign(float& target, rawbytes bytes) { ass_rawbytes_to_real(target, bytes); }
inline void assign(byte_array& target, rawbytes bytes) { ass_rawbytes_to_rawbytes(target, bytes); }

// Hash function ---------------------------------------------------------------

// lookup2 of the bytes; the result holds the 32 bits of the unsigned hash.
std::int32_t lookup(rawbytes key, std::int32_t initial = 0);
// The reversible mixing step of lookup2.
void mix_32_bit(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c);

// Printing --------------------------------------------------------------------

// One line per item: the bucket index in 4 columns and two blanks before the
// first item of each bucket, "    -> " before the others, then the item.
// An empty table gives a message on standard error and nothing else.
void print_hash(int unit, hash_table_object& table);
void print_hash_to_stdout(hash_table_object& table);
// The first character of the key, " => ", the value as an integer in 4
// columns, " [", the hash in hexadecimal in 8 columns, "]".
void print_item(int unit, const hash_item& item);
void print_item_to_stdout(const hash_item& item);

}  // namespace hash_table
