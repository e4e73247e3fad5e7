/*
 * Tests the hash_table module from its hash function up: `lookup` is checked against a
 * byte-at-a-time reimplementation, then add, find, delete, growth, walk order, assignment, item
 * chains, printing and byte conversions are exercised on real tables. The helpers pick keys for a
 * chosen bucket by hashing candidate names and masking the result, so a test can predict chain and
 * walk order exactly. Most table calls read or move the cursor (`current`, `bucket`), so the order
 * of calls within a test matters. Calls that write to stdout or stderr, or may stop the program,
 * run through `test_support::run_in_process`, which captures output and stop status.
 */
#include "core/hash_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using hash_table::byte_array;
using hash_table::hash_table_object;

// lookup2 written from its description, one byte at a time: a, b and c are
// three words of a 12-byte block; each block is mixed after its last byte;
// the tail starts at the second byte of c, whose lowest byte took the length.
void reference_mix(std::uint32_t v[3]) {
  // Nine steps rotate through a, b, c; a positive entry shifts right and a negative one left, so
  // step 1 updates b using c and a << 8.
  const int shifts[9] = {13, -8, 13, 12, -16, 5, 3, -10, 15};  // negative: to the left
  for (int step = 0; step < 9; ++step) {
    // step % 3 picks the word being updated, and the other two follow in rotation: step 0 updates
    // a from b and c, step 1 updates b from c and a, step 2 updates c from a and b.
    std::uint32_t& x = v[step % 3];
    std::uint32_t y = v[(step + 1) % 3];
    std::uint32_t z = v[(step + 2) % 3];
    std::uint32_t w = shifts[step] > 0 ? z >> shifts[step] : z << -shifts[step];
    // Unsigned arithmetic wraps modulo 2^32, so the subtractions may underflow without harm.
    x = (x - y - z) ^ w;
  }
}

// Returns the third word after the final mix, the value `lookup` is expected to give for the same
// key and initial value.
std::uint32_t reference_lookup2(const byte_array& key, std::uint32_t initial) {
  std::uint32_t v[3] = {0x9E3779B9u, 0x9E3779B9u, initial};
  // full is the number of bytes in whole 12-byte blocks; a 35-byte key gives full = 24 and 11 tail
  // bytes.
  std::size_t full = key.size() / 12 * 12;
  for (std::size_t i = 0; i < full; ++i) {
    // Byte i lands in word (i % 12) / 4 at little-endian position i % 4; byte 5 goes into b,
    // shifted left by 8.
    v[(i % 12) / 4] += static_cast<std::uint32_t>(key[i]) << (8 * (i % 4));
    if (i % 12 == 11) reference_mix(v);
  }
  // The length is added to c before the tail, so it is included even when there is no tail.
  v[2] += static_cast<std::uint32_t>(key.size());
  for (std::size_t i = full; i < key.size(); ++i) {
    std::size_t j = i - full;
    std::size_t word = j / 4;
    // Tail bytes 8 to 10 go into c one byte higher than their position; tail byte 8 lands at shift
    // 8 and byte 10 at shift 24, while tail byte 3 goes into a at shift 24.
    std::size_t shift = 8 * (j % 4) + (word == 2 ? 8 : 0);
    v[word] += static_cast<std::uint32_t>(key[i]) << shift;
  }
  // The final mix runs even with an empty tail, so the empty key and a 12-byte key are both mixed
  // once more after the length.
  reference_mix(v);
  return v[2];
}

// Copies the characters without a terminator, each converted to the byte type.
byte_array bytes(std::string_view s) { return byte_array(s.begin(), s.end()); }

// Uses `lookup` with its default initial value, as the table does (the sparse-delete test checks
// `t.bucket` against it). The cast to unsigned lets a negative hash be masked; mask 15 keeps the
// low four bits, giving buckets 0 to 15.
std::uint32_t bucket_of(std::string_view key, std::int32_t mask) {
  return static_cast<std::uint32_t>(hash_table::lookup(hash_table::text_bytes(key))) & static_cast<std::uint32_t>(mask);
}

// n text keys "k0", "k1", ... that fall into the given bucket of a table
// with that mask.
std::vector<std::string> keys_in_bucket(std::uint32_t bucket, std::int32_t mask, std::size_t n) {
  std::vector<std::string> keys;
  // Tries "k0", "k1", … in turn. Precondition: bucket must not exceed mask, or no key can match
  // and the loop never ends.
  for (int i = 0; keys.size() < n; ++i) {
    std::string k = "k" + std::to_string(i);
    if (bucket_of(k, mask) == bucket) keys.push_back(k);
  }
  return keys;
}

// Collects keys in the order `hash_keys_as_strings` returns them, which the tests below require to
// be bucket order, then chain order.
std::vector<std::string> walk_keys(hash_table_object& t) {
  std::vector<std::string> keys;
  for (auto& k : hash_table::hash_keys_as_strings(t)) keys.push_back(k.chars);
  return keys;
}

// Pads to eight columns with spaces rather than zeros and prints in uppercase, matching the hash
// column of the print output; 0x0ABC becomes "     ABC".
std::string hex8(std::int32_t h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8X", static_cast<unsigned>(h));
  return buf;
}

// Runs every key with three initial values so that blocks, tails and the initial word are all
// exercised.
TEST(HashLookup, AgreesWithByteAtATimeComputation) {
  std::vector<byte_array> keys = {
      {},                                        // the empty key: no tail bytes
      bytes("a"),
      bytes("abc"),
      bytes("hello world"),                      // 11 bytes: every tail byte
      bytes("twelve bytes"),                     // one block, no tail
      bytes("thirteen byte"),
      bytes("twenty-four bytes here!!"),         // two blocks, no tail
      {0x80, 0xFF, 0x7F, 0x00, 0xC3, 0xA9},      // bytes above 127 count as 0 to 255
      byte_array(12, 0xFF),
      byte_array(35, 0xA5),
  };
  // The casts to int32 and back keep the same 32 bits, so the comparison below is between bit
  // patterns.
  for (std::uint32_t initial : {0u, 1u, 0xDEADBEEFu}) {
    for (const auto& key : keys) {
      std::int32_t h = hash_table::lookup(key, static_cast<std::int32_t>(initial));
      EXPECT_EQ(static_cast<std::uint32_t>(h), reference_lookup2(key, initial))
          << "key of " << key.size() << " bytes, initial " << initial;
      // The same key and initial value must give the same hash on a second call.
      EXPECT_EQ(h, hash_table::lookup(key, static_cast<std::int32_t>(initial)));
    }
  }
  // A byte above 127 is not read as a negative value.
  EXPECT_NE(hash_table::lookup(byte_array{0xFF}), hash_table::lookup(byte_array{0x7F}));
}

// a, b and c are passed by reference and mixed in place. c has all bits set, so the subtractions
// wrap.
TEST(HashLookup, MixStepMatchesItsDescription) {
  std::uint32_t a = 1, b = 0x9E3779B9u, c = 0xFFFFFFFFu;
  std::uint32_t v[3] = {a, b, c};
  hash_table::mix_32_bit(a, b, c);
  reference_mix(v);
  EXPECT_EQ(a, v[0]);
  EXPECT_EQ(b, v[1]);
  EXPECT_EQ(c, v[2]);
}

// Adds keys of several types to one table, then checks that duplicate adds fail and that each
// value can be read back through the cursor.
TEST(HashTable, AddFindAndTypedKeys) {
  hash_table_object t;
  hash_table::hash_create(t);
  EXPECT_EQ(t.bits, 8);
  EXPECT_EQ(t.mask, 255);
  EXPECT_TRUE(hash_table::hash_add_string_key_value(t, "abc", "first"));
  EXPECT_TRUE(hash_table::hash_add_string_key_int_value(t, "abc ", -7));  // a trailing blank makes another key
  EXPECT_TRUE(hash_table::hash_add_int_key_real_value(t, 42, 2.5f));
  EXPECT_TRUE(hash_table::hash_add(t, {}, bytes("empty key")));
  EXPECT_EQ(hash_table::hash_count(t), 4);

  // The same three bytes as a byte array are the same key; the old value stays.
  EXPECT_FALSE(hash_table::hash_add(t, bytes("abc"), bytes("second")));
  // The duplicate add returned false and did not change the count, yet the cursor now stands on
  // the existing "abc" item, as the value read shows.
  EXPECT_EQ(hash_table::hash_count(t), 4);
  EXPECT_EQ(hash_table::hash_value_as_string(t), "first");
  // `hash(t)` gives the hash stored in the cursor's item, the same value `lookup` computes for its
  // key bytes.
  EXPECT_EQ(hash_table::hash(t), hash_table::lookup(bytes("abc")));

  ASSERT_TRUE(hash_table::find_item_string_key(t, "abc "));
  EXPECT_EQ(hash_table::hash_value_as_int(t), -7);
  ASSERT_TRUE(hash_table::find_item_int_key(t, 42));
  EXPECT_EQ(hash_table::hash_value_as_real(t), 2.5f);
  EXPECT_EQ(hash_table::hash_key_as_integer(t), 42);
  // An integer key is stored as its four little-endian bytes.
  EXPECT_EQ(hash_table::hash_key_as_bytes(t), (byte_array{42, 0, 0, 0}));
  ASSERT_TRUE(hash_table::find_item(t, {}));
  EXPECT_EQ(hash_table::hash_value_as_string(t), "empty key");
  // The empty key is a valid key of length zero.
  EXPECT_EQ(hash_table::size_rawbytes(hash_table::hash_key(t)), 0);

  // A failed search leaves the cursor where it was.
  EXPECT_FALSE(hash_table::find_item_string_key(t, "ab"));
  // A real key of 42.0 is not the integer key 42, because the two are stored as different bytes.
  EXPECT_FALSE(hash_table::find_item_real_key(t, 42.0f));
  EXPECT_EQ(hash_table::hash_value_as_string(t), "empty key");
}

// Keys and values are compared and stored as byte sequences with their length, so an embedded NUL
// or 0xFF is kept and "a" stays apart from "a\0b".
TEST(HashTable, TextKeysKeepEveryByte) {
  hash_table_object t;
  hash_table::hash_create(t, 4);
  std::string with_nul("a\0b", 3);
  EXPECT_TRUE(hash_table::hash_add_string_key_value(t, with_nul, std::string("\0\xFF", 2)));
  EXPECT_TRUE(hash_table::hash_add_string_key_value(t, "a", "x"));
  ASSERT_TRUE(hash_table::find_item_string_key(t, with_nul));
  EXPECT_EQ(hash_table::hash_value_as_bytes(t), (byte_array{0x00, 0xFF}));
  EXPECT_EQ(hash_table::hash_key_as_string(t), with_nul);
}

// With 1 bit (2 buckets), the table grows when the count reaches half the buckets: 1 item gives 2
// bits, 2 gives 3, 4 gives 4 and 8 gives 5, which yields the expected list.
TEST(HashTable, GrowsWhenItemsReachHalfTheBuckets) {
  hash_table_object t;
  hash_table::hash_create(t, 1);
  std::vector<std::int32_t> bits_after;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(hash_table::hash_add_int_key_int_value(t, i * 1000, i));
    bits_after.push_back(t.bits);
    // The cursor stands on the item just added, also after a growth.
    EXPECT_EQ(hash_table::hash_key_as_integer(t), i * 1000);
    // The mask is always kept at 2^bits − 1 as the table grows.
    EXPECT_EQ(t.mask, (1 << t.bits) - 1);
  }
  EXPECT_EQ(bits_after, (std::vector<std::int32_t>{2, 3, 3, 4, 4, 4, 4, 5}));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(hash_table::find_item_int_key(t, i * 1000));
    EXPECT_EQ(hash_table::hash_value_as_int(t), i);
  }

  hash_table_object big;
  hash_table::hash_create(big);
  // 256 buckets hold 127 items without growing; the 128th item reaches half and doubles the table
  // to 512.
  for (int i = 1; i < 128; ++i) hash_table::hash_add_int_key(big, i, {});
  EXPECT_EQ(big.bits, 8);
  hash_table::hash_add_int_key(big, 128, {});
  EXPECT_EQ(big.bits, 9);
  EXPECT_EQ(hash_table::hash_count(big), 128);
}

// Keys are added in bucket order 5, 11, 2, but the walk goes by ascending bucket, and within a
// bucket by insertion order.
TEST(HashTable, WalkGoesByBucketThenInsertionOrder) {
  hash_table_object t;
  hash_table::hash_create(t, 4);  // grows at 8 items: 7 keep 16 buckets
  std::vector<std::string> in5 = keys_in_bucket(5, 15, 3);
  std::vector<std::string> in2 = keys_in_bucket(2, 15, 2);
  std::vector<std::string> in11 = keys_in_bucket(11, 15, 2);
  for (const auto* group : {&in5, &in11, &in2}) {
    for (const auto& k : *group) ASSERT_TRUE(hash_table::hash_add_string_key_value(t, k, k));
  }
  ASSERT_EQ(t.bits, 4);
  std::vector<std::string> expected = {in2[0], in2[1], in5[0], in5[1], in5[2], in11[0], in11[1]};
  EXPECT_EQ(walk_keys(t), expected);

  // The walk by hand: next_item is false at the end and the cursor is back
  // on the first item.
  std::vector<std::string> seen;
  ASSERT_TRUE(hash_table::first_bucket(t));
  do seen.push_back(hash_table::hash_key_as_string(t));
  while (hash_table::next_item(t));
  EXPECT_EQ(seen, expected);
  // When `next_item` returns false, it has wrapped the cursor to the first item of the walk, and
  // `bucket` names that item's bucket.
  EXPECT_EQ(hash_table::hash_key_as_string(t), in2[0]);
  EXPECT_EQ(t.bucket, 2);

  // next_bucket skips the rest of a chain.
  ASSERT_TRUE(hash_table::find_item_string_key(t, in5[1]));
  // From the middle of the chain in bucket 5, `next_bucket` skips in5[2] and lands on the head of
  // the next non-empty bucket.
  ASSERT_TRUE(hash_table::next_bucket(t));
  EXPECT_EQ(hash_table::hash_key_as_string(t), in11[0]);
  // From the last non-empty bucket, `next_bucket` returns false and wraps to the first item, like
  // `next_item` does.
  EXPECT_FALSE(hash_table::next_bucket(t));
  EXPECT_EQ(hash_table::hash_key_as_string(t), in2[0]);

  // The whole-table arrays follow the same order.
  std::vector<std::string> values;
  for (auto& v : hash_table::hash_values_as_strings(t)) values.push_back(v.chars);
  EXPECT_EQ(values, expected);
  auto views = hash_table::hash_keys(t);
  ASSERT_EQ(views.size(), 7u);
  // Index 3 is in5[1], counting the two items of bucket 2 first.
  EXPECT_EQ(std::string(views[3].begin(), views[3].end()), in5[1]);
}

TEST(HashTable, GrowthKeepsTheOrderWithinEachChain) {
  hash_table_object t;
  // 8 buckets; the fourth item reaches half and grows the table to 16, which splits bucket 1 into
  // buckets 1 and 9.
  hash_table::hash_create(t, 3);
  std::vector<std::string> keys = keys_in_bucket(1, 7, 3);  // all in bucket 1 of 8, grows at the 4th item
  for (const auto& k : keys) hash_table::hash_add_string_key_value(t, k, k);
  hash_table::hash_add_string_key_value(t, "other", "");
  ASSERT_EQ(t.bits, 4);
  std::vector<std::string> walked = walk_keys(t);
  std::vector<std::string> chained;
  for (const auto& k : walked) {
    // "other" may hash anywhere, so it is left out of the comparison.
    if (k != "other") chained.push_back(k);
  }
  // Items that share a new bucket keep their relative order.
  std::vector<std::string> same_bucket_order;
  // Buckets 1 and 9 are the only ones the chain can split into, and 1 comes first in the walk, so
  // listing each in insertion order gives the expected walk.
  for (std::uint32_t b : {1u, 9u}) {
    for (const auto& k : keys) {
      if (bucket_of(k, 15) == b) same_bucket_order.push_back(k);
    }
  }
  EXPECT_EQ(chained, same_bucket_order);
}

// Checks where the cursor lands after each deletion: next in the chain, then the next non-empty
// bucket, then a wrap to the start of the walk, then no cursor at all.
TEST(HashTable, DeleteMovesTheCursorOn) {
  hash_table_object t;
  hash_table::hash_create(t, 4);
  std::vector<std::string> in5 = keys_in_bucket(5, 15, 3);
  std::vector<std::string> in9 = keys_in_bucket(9, 15, 1);
  for (const auto& k : in5) hash_table::hash_add_string_key_value(t, k, k);
  hash_table::hash_add_string_key_value(t, in9[0], in9[0]);

  // The first item of a three-item chain.
  ASSERT_TRUE(hash_table::find_item_string_key(t, in5[0]));
  // After deleting the head of the chain, the cursor moves to the next item in the chain.
  EXPECT_TRUE(hash_table::delete_item(t));
  EXPECT_EQ(hash_table::hash_count(t), 3);
  EXPECT_EQ(hash_table::hash_key_as_string(t), in5[1]);
  EXPECT_FALSE(hash_table::find_item_string_key(t, in5[0]));
  EXPECT_EQ(walk_keys(t), (std::vector<std::string>{in5[1], in5[2], in9[0]}));

  // The last item of a chain: on to the next bucket.
  ASSERT_TRUE(hash_table::find_item_string_key(t, in5[2]));
  // Deleting the last item of a chain moves the cursor to the head of the next non-empty bucket,
  // here bucket 9.
  EXPECT_TRUE(hash_table::delete_item(t));
  EXPECT_EQ(hash_table::hash_key_as_string(t), in9[0]);
  // The last item of the walk: back to the first item.
  EXPECT_TRUE(hash_table::delete_item(t));
  EXPECT_EQ(hash_table::hash_key_as_string(t), in5[1]);
  // The only item: no cursor, and deleting again does nothing.
  EXPECT_TRUE(hash_table::delete_item(t));
  EXPECT_EQ(hash_table::hash_count(t), 0);
  EXPECT_EQ(t.current, nullptr);
  // With no cursor, `delete_item` does nothing and returns false.
  EXPECT_FALSE(hash_table::delete_item(t));
  EXPECT_FALSE(hash_table::first_bucket(t));

  // A deleted key can be added again.
  EXPECT_TRUE(hash_table::hash_add_string_key_value(t, in5[0], "again"));
  EXPECT_EQ(walk_keys(t), (std::vector<std::string>{in5[0]}));
}

TEST(HashTable, DeletesInASparseTableKeepTheWalkAndTheCursorRules) {
  // Few items among many buckets (a table that grows on the way, and one of
  // 2^14 buckets): after each deletion the cursor stands on the item that
  // followed in the walk, on the first item after the last, on none in the
  // end.
  for (auto [bits, grown] : {std::pair{6, 10}, std::pair{14, 14}}) {
    SCOPED_TRACE(bits);
    hash_table_object t;
    // 64 buckets grow at 32, 64, 128 and 256 items, reaching 10 bits with 300 items; 16384 buckets
    // never reach half of their size, so that table keeps 14 bits.
    hash_table::hash_create(t, bits);
    std::size_t left = 300;
    for (std::size_t i = 0; i < left; ++i) {
      std::string k = "key" + std::to_string(i * 7919);
      ASSERT_TRUE(hash_table::hash_add_string_key_value(t, k, k));
    }
    ASSERT_EQ(t.bits, grown);
    for (std::size_t step = 0; left > 0; ++step) {
      std::vector<std::string> walk = walk_keys(t);
      ASSERT_EQ(walk.size(), left);
      // Multiplying by 37 spreads the victims over the walk instead of always taking the same
      // position.
      std::size_t victim = (step * 37) % walk.size();
      ASSERT_TRUE(hash_table::find_item_string_key(t, walk[victim]));
      ASSERT_TRUE(hash_table::delete_item(t));
      if (--left == 0) {
        EXPECT_EQ(t.current, nullptr);
      } else {
        // The expected cursor is the victim's successor in the walk taken before the deletion, or
        // the first item when the victim was last.
        const std::string& expected = victim + 1 < walk.size() ? walk[victim + 1] : walk[0];
        ASSERT_EQ(hash_table::hash_key_as_string(t), expected) << step;
        // The stored bucket index must agree with the current mask applied to the cursor key's
        // hash.
        ASSERT_EQ(static_cast<std::uint32_t>(t.bucket), bucket_of(expected, t.mask));
      }
    }
    EXPECT_FALSE(hash_table::first_bucket(t));
  }
}

// With no cursor, every reader returns zero or an empty value, and the stepping calls return
// false.
TEST(HashTable, ReadingWithoutCursorGivesEmptyValues) {
  hash_table_object t;
  hash_table::hash_create(t);
  EXPECT_EQ(hash_table::hash(t), 0);
  EXPECT_TRUE(hash_table::hash_key(t).empty());
  EXPECT_TRUE(hash_table::hash_value(t).empty());
  EXPECT_EQ(hash_table::hash_key_as_string(t), "");
  EXPECT_EQ(hash_table::hash_value_as_int(t), 0);
  EXPECT_EQ(hash_table::hash_value_as_real(t), 0.0f);
  EXPECT_TRUE(hash_table::hash_value_as_bytes(t).empty());
  EXPECT_FALSE(hash_table::next_item(t));
  EXPECT_FALSE(hash_table::next_bucket(t));
  EXPECT_TRUE(hash_table::hash_keys(t).empty());
  EXPECT_TRUE(hash_table::hash_values_as_ints(t).empty());

  // A table that was never created finds nothing and is created by an add.
  hash_table_object never;
  // A default-constructed table has no buckets; `find` fails on it, and the first add creates it
  // with the default 8 bits.
  EXPECT_FALSE(hash_table::find_item_string_key(never, "x"));
  EXPECT_TRUE(hash_table::hash_add_string_key_value(never, "x", "y"));
  EXPECT_EQ(never.bits, 8);
}

// Assigning to a table with more bits merges: all items are kept, and the source's value wins on a
// shared key. Assigning to a table with fewer bits replaces its contents with a copy of the
// source, taking the source's size.
TEST(HashTable, AssignmentMergesIntoALargerTableAndCopiesOtherwise) {
  hash_table_object source;
  hash_table::hash_create(source, 6);
  hash_table::hash_add_string_key_value(source, "shared", "from source");
  hash_table::hash_add_string_key_value(source, "only source", "s");
  ASSERT_TRUE(hash_table::find_item_string_key(source, "shared"));
  hash_table::hash_item* source_cursor = source.current;

  hash_table_object big;
  hash_table::hash_create(big, 8);
  hash_table::hash_add_string_key_value(big, "shared", "from target");
  hash_table::hash_add_string_key_value(big, "only target", "t");
  // The target keeps its 8 bits, and its count becomes 3: "shared", "only target" and "only
  // source".
  big = source;
  EXPECT_EQ(big.bits, 8);
  EXPECT_EQ(hash_table::hash_count(big), 3);
  ASSERT_TRUE(hash_table::find_item_string_key(big, "shared"));
  EXPECT_EQ(hash_table::hash_value_as_string(big), "from source");
  EXPECT_TRUE(hash_table::find_item_string_key(big, "only target"));
  EXPECT_TRUE(hash_table::find_item_string_key(big, "only source"));

  hash_table_object small;
  hash_table::hash_create(small, 4);
  hash_table::hash_add_string_key_value(small, "only target", "t");
  hash_table::hash_assign(small, source);
  // The target takes the source's 6 bits, and its own items are gone.
  EXPECT_EQ(small.bits, 6);
  EXPECT_EQ(hash_table::hash_count(small), 2);
  EXPECT_FALSE(hash_table::find_item_string_key(small, "only target"));

  // The source is unchanged, its cursor included; the target's cursor is on
  // the last item added.
  EXPECT_EQ(source.current, source_cursor);
  EXPECT_EQ(hash_table::hash_count(source), 2);
  hash_table_object copy(source);
  EXPECT_EQ(walk_keys(copy), walk_keys(source));
  hash_table::hash_assign(copy, source);
  // With equal sizes and every key shared, the count is 2 whether the items were merged or copied.
  EXPECT_EQ(hash_table::hash_count(copy), 2);
}

TEST(HashTable, AssigningATableToItselfChangesNothing) {
  hash_table_object t;
  hash_table::hash_create(t, 2);
  hash_table::hash_add_string_key_value(t, "a", "1");
  hash_table::hash_add_string_key_value(t, "b", "2");
  hash_table::hash_add_string_key_value(t, "c", "3");
  ASSERT_TRUE(hash_table::find_item_string_key(t, "b"));
  std::vector<std::string> before = walk_keys(t);
  ASSERT_TRUE(hash_table::find_item_string_key(t, "b"));
  hash_table_object& same = t;
  // Assigning through a reference to the table itself leaves the cursor, count and walk as they
  // were.
  t = same;
  EXPECT_EQ(hash_table::hash_key_as_string(t), "b");
  EXPECT_EQ(hash_table::hash_count(t), 3);
  EXPECT_EQ(walk_keys(t), before);
}

TEST(HashItem, AssignmentCopiesTheWholeChain) {
  hash_table::hash_item head;
  // `item_create` fills head and gives it a fresh, empty `next` item, which the next call fills in
  // place.
  hash_table::item_create(head, hash_table::text_bytes("k1"), hash_table::text_bytes("v1"), 11);
  hash_table::item_create(*head.next, hash_table::text_bytes("k2"), hash_table::text_bytes("v2"), 22);
  hash_table::hash_item copy;
  hash_table::item_assign(copy, head);
  ASSERT_TRUE(copy.next && copy.next->key);
  // `item_assign` copies deeply: the copy has its own chain items, so changing copy's values
  // leaves head's unchanged.
  EXPECT_NE(copy.next.get(), head.next.get());
  EXPECT_EQ(*copy.next->key, bytes("k2"));
  EXPECT_EQ(copy.hash, 11);
  copy.next->value = bytes("changed");
  EXPECT_EQ(head.next->value, bytes("v2"));
  ASSERT_TRUE(copy.next->next);
  // A chain ends with an item whose key is empty.
  EXPECT_FALSE(copy.next->next->key);

  // `item_destroy` clears the key and releases the rest of the chain; the source chain is
  // untouched.
  EXPECT_TRUE(hash_table::item_destroy(copy));
  EXPECT_FALSE(copy.key);
  EXPECT_EQ(copy.next, nullptr);
  EXPECT_TRUE(head.next->key);
}

TEST(HashItem, LongChainsAreCopiedAndReleasedWithoutRecursion) {
  // Far deeper than the stack would allow one frame per item.
  constexpr int length = 1000000;
  auto head = std::make_unique<hash_table::hash_item>();
  hash_table::hash_item* tail = head.get();
  byte_array key{1, 2, 3};
  for (int i = 0; i < length; ++i) {
    hash_table::item_create(*tail, key, {}, i);
    tail = tail->next.get();
  }
  hash_table::hash_item copy(*head);
  int n = 0;
  // Counts items up to the empty-key terminator; the copy must hold every one of them.
  for (const hash_table::hash_item* p = &copy; p->key; p = p->next.get()) ++n;
  EXPECT_EQ(n, length);
  // Releasing the original chain must also go item by item rather than by one nested call per
  // link.
  head.reset();
}

TEST(HashTable, PrintShowsBucketsAndChains) {
  hash_table_object t;
  hash_table::hash_create(t, 4);
  std::vector<std::string> in5 = keys_in_bucket(5, 15, 2);
  std::vector<std::string> in9 = keys_in_bucket(9, 15, 1);
  // In5's keys print before in9's even though in9's key was added first, because printing follows
  // the walk order.
  hash_table::hash_add_string_key_int_value(t, in9[0], 12345);  // wider than its 4 columns
  hash_table::hash_add_string_key_int_value(t, in5[0], 7);
  hash_table::hash_add_string_key_int_value(t, in5[1], -3);
  auto hash_of = [](const std::string& k) { return hex8(hash_table::lookup(hash_table::text_bytes(k))); };
  // Each line holds the bucket in four columns (or "    ->" for later chain items), the key, the
  // value as a four-byte integer in at least four columns, and the stored hash. 12345 needs five
  // columns, so it pushes its line one column wider.
  std::string expected = "   5  k =>    7 [" + hash_of(in5[0]) + "]\n" +
                         "    -> k =>   -3 [" + hash_of(in5[1]) + "]\n" +
                         "   9  k => 12345 [" + hash_of(in9[0]) + "]\n";

  auto out = test_support::run_in_process([&] { hash_table::print_hash_to_stdout(t); });
  EXPECT_EQ(out.out, expected);
  EXPECT_EQ(out.err, "");
  EXPECT_FALSE(out.stop_status);

  // A four-byte value shorter than four bytes is zero-extended.
  hash_table::hash_item item;
  // The two value bytes read as 0x0101 = 257; the key is empty, so nothing is printed between the
  // two leading spaces and "=>".
  hash_table::item_create(item, {}, byte_array{0x01, 0x01}, 0x0ABC);
  auto one = test_support::run_in_process([&] { hash_table::print_item_to_stdout(item); });
  EXPECT_EQ(one.out, "  =>  257 [     ABC]\n");
}

// Printing an empty table reports on stderr and does not stop, so the later "after" is still
// written.
TEST(HashTable, PrintOfAnEmptyTableOnlyReports) {
  hash_table_object t;
  hash_table::hash_create(t);
  auto out = test_support::run_in_process([&] {
    hash_table::print_hash_to_stdout(t);
    runtime::write_record(runtime::stdout_unit, "after");
  });
  EXPECT_EQ(out.err, " HASH_TABLE :: Could not find start of table in print\n");
  EXPECT_EQ(out.out, "after\n");
  EXPECT_FALSE(out.stop_status);
}

TEST(HashTable, LifeCycleMessages) {
  hash_table_object t;
  // A size of 0 is rejected with a message and stops the run with `runtime::exit_error`, so the
  // test runs it in a separate process.
  auto bad = test_support::run_in_process([&] { hash_table::hash_create(t, 0); });
  EXPECT_EQ(bad.err, " HASH_TABLE :: size must be >=1\n");
  EXPECT_EQ(bad.stop_status, runtime::exit_error);

  hash_table::hash_create(t, 3);
  hash_table::hash_add_string_key_value(t, "a", "b");
  // `hash_destroy` resets the buckets, bits, count and cursor.
  EXPECT_TRUE(hash_table::hash_destroy(t));
  EXPECT_TRUE(t.table.empty());
  EXPECT_EQ(t.bits, 0);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.current, nullptr);
  // A second destroy reports and returns false, but does not stop the run.
  auto again = test_support::run_in_process([&] { EXPECT_FALSE(hash_table::hash_destroy(t)); });
  EXPECT_EQ(again.err, " HASH_TABLE :: Could not destroy hash table\n");
  EXPECT_FALSE(again.stop_status);

  // Creating anew drops what the table held.
  hash_table::hash_create(t, 3);
  hash_table::hash_add_string_key_value(t, "a", "b");
  hash_table::hash_create(t, 5);
  EXPECT_EQ(hash_table::hash_count(t), 0);
  // `hash_create` on a live table discards its items, and 5 bits give 32 buckets.
  EXPECT_EQ(t.table.size(), 32u);
}

TEST(HashTable, ConversionsFromBytes) {
  std::int32_t i = -1;
  // Bytes are read little-endian, and bytes the input lacks become zero rather than keeping the
  // old -1, giving 0x0201.
  hash_table::ass_rawbytes_to_int(i, byte_array{0x01, 0x02});
  EXPECT_EQ(i, 0x0201);
  // Only the first four bytes are used; the two extra 0xFF bytes are ignored.
  hash_table::assign(i, byte_array{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF});
  EXPECT_EQ(i, 0x12345678);
  float f = 0.0f;
  hash_table::ass_rawbytes_to_real(f, byte_array{0x00, 0x00, 0xC0, 0x3F});
  EXPECT_EQ(f, 1.5f);
  std::string s;
  hash_table::ass_rawbytes_to_string(s, byte_array{'a', 0, 0xE9});
  EXPECT_EQ(s, std::string("a\0\xE9", 3));
  iso_varying_string::varying_string v;
  hash_table::ass_rawbytes_to_varstring(v, hash_table::text_bytes("text "));
  EXPECT_EQ(v.chars, "text ");
  byte_array target{9, 9, 9, 9};
  // Source bytes overwrite the start of a longer target, and the rest of the target is kept; an
  // empty target takes the source's length.
  hash_table::ass_rawbytes_to_rawbytes(target, byte_array{1, 2});
  EXPECT_EQ(target, (byte_array{1, 2, 9, 9}));
  byte_array small;
  hash_table::ass_rawbytes_to_rawbytes(small, byte_array{1, 2});
  EXPECT_EQ(small, (byte_array{1, 2}));
}

// The whole-table arrays are parallel, so index k of each refers to the same item. Their order is
// not fixed by the keys, so the check goes by key value.
TEST(HashTable, WholeTableArraysOfNumbers) {
  hash_table_object t;
  hash_table::hash_create(t, 6);
  hash_table::hash_add_int_key_int_value(t, 3, 30);
  hash_table::hash_add_int_key_real_value(t, 4, 0.25f);
  std::vector<std::int32_t> keys = hash_table::hash_keys_as_integers(t);
  std::vector<std::int32_t> ints = hash_table::hash_values_as_ints(t);
  std::vector<float> reals = hash_table::hash_values_as_reals(t);
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_EQ(reals.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    if (keys[k] == 3) {
      EXPECT_EQ(ints[k], 30);
    } else {
      EXPECT_EQ(keys[k], 4);
      EXPECT_EQ(reals[k], 0.25f);
    }
  }
}

}  // namespace
