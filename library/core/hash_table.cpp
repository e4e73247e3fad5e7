/*
 * Keeps byte-string keys and values in a chained hash table with a cursor. Each element of the
 * table vector is the first item of its bucket's chain, and every chain ends in an item without a
 * key, where a new item is written in place; the filled_buckets bitmap records which buckets hold
 * items so the walk skips empty ones. Adding, and finding a present key, put the cursor (bucket
 * and current) on the item, and the readers, delete_item and the walk (first_bucket, next_item,
 * next_bucket) all act at the cursor. The table doubles when the count reaches half the bucket
 * count, and each item keeps its hash, so growing and copying never hash again. Number keys and
 * values are stored as their bytes in memory order.
 */
#include "core/hash_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace hash_table {
namespace {

// Largest bits hash_create accepts, 2^30 buckets; a larger request stops as an allocation failure.
constexpr std::int32_t max_bits = 30;

// Releases a chain one item at a time: each item is cut from its successor
// before it is freed, so no destructor recurses.
void release_chain(std::unique_ptr<hash_item> item) {
  while (item) {
    std::unique_ptr<hash_item> following = std::move(item->next);
    item.reset();
    item = std::move(following);
  }
}

// A copy of the chain that starts at source, built without recursion.
hash_item copy_chain(const hash_item& source) {
  // The head is returned by value and the rest is newly allocated, so the copy shares nothing with
  // the source; the copy ends in a copy of the source's keyless end item.
  hash_item head;
  head.key = source.key;
  head.value = source.value;
  head.hash = source.hash;
  hash_item* to = &head;
  for (const hash_item* from = source.next.get(); from != nullptr; from = from->next.get()) {
    to->next = std::make_unique<hash_item>();
    to = to->next.get();
    to->key = from->key;
    to->value = from->value;
    to->hash = from->hash;
  }
  return head;
}

// The bytes of a number in memory order, held on the stack: a lookup by a
// number key allocates nothing.
template <class T>
std::array<std::uint8_t, sizeof(T)> bytes_of(const T& v) {
  std::array<std::uint8_t, sizeof(T)> out;
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Reads the first up to four bytes as a 4-byte number; fewer bytes leave the rest zero, so an
// empty key or value reads as 0 and a 2-byte value keeps only its two bytes in memory order.
template <class T>
T from_bytes(rawbytes bytes) {
  static_assert(sizeof(T) == 4);
  unsigned char buf[4] = {0, 0, 0, 0};
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
  T v;
  std::memcpy(&v, buf, 4);
  return v;
}

// Bytes are combined least-significant first whatever the host's byte order, so the same key bytes
// hash alike on every host.
std::uint32_t word_at(const std::uint8_t* k) {
  return static_cast<std::uint32_t>(k[0]) + (static_cast<std::uint32_t>(k[1]) << 8) +
         (static_cast<std::uint32_t>(k[2]) << 16) + (static_cast<std::uint32_t>(k[3]) << 24);
}

std::size_t bucket_of(const hash_table_object& t, std::int32_t h) {
  // The unsigned cast makes negative hashes usable: with bits 4 the mask is 15, and a hash of -1
  // goes to bucket 15.
  return static_cast<std::size_t>(static_cast<std::uint32_t>(h) & static_cast<std::uint32_t>(t.mask));
}

bool same_key(const hash_item& item, std::int32_t h, rawbytes key) {
  // The stored hash is compared first, which turns most different keys away before their bytes are
  // looked at.
  return item.hash == h && item.key->size() == key.size() && std::equal(key.begin(), key.end(), item.key->begin());
}

// The item of the key in its bucket's chain, or the end-of-chain item when
// the key is not there.
hash_item* locate(hash_table_object& t, rawbytes key, std::int32_t h) {
  // The walk stops at the latest on the chain's keyless end item, since every keyed item has a
  // successor.
  hash_item* item = &t.table[bucket_of(t, h)];
  while (item->key && !same_key(*item, h, key)) item = item->next.get();
  return item;
}

void put_cursor(hash_table_object& t, std::size_t bucket, hash_item* item) {
  t.bucket = static_cast<std::int32_t>(bucket);
  t.current = item;
}

[[noreturn]] void stop_after(std::string_view message, int status) {
  runtime::write_list(runtime::stderr_unit, message);
  runtime::stop(status);
}

// Doubles the bucket count.  Items move to their new buckets in the old
// walk order, so every chain keeps the order in which its items were added;
// their bytes move with them, and the cursor follows the item it was on.
void grow(hash_table_object& t) {
  hash_table_object bigger;
  hash_create(bigger, t.bits + 1);
  // tails[b] is the keyless end of new bucket b's chain, where the next moved item is written.
  std::vector<hash_item*> tails(bigger.table.size());
  for (std::size_t i = 0; i < tails.size(); ++i) tails[i] = &bigger.table[i];
  for (hash_item& first : t.table) {
    for (hash_item* item = &first; item->key; item = item->next.get()) {
      std::size_t b = bucket_of(bigger, item->hash);
      hash_item* slot = tails[b];
      // Items move with their stored hash; keys are not hashed again.
      slot->key = std::move(item->key);
      slot->value = std::move(item->value);
      slot->hash = item->hash;
      slot->next = std::make_unique<hash_item>();
      tails[b] = slot->next.get();
      bigger.filled.insert(b);
      // add_hashed calls grow right after putting the cursor on the new item, so after an add the
      // cursor is on that item in its new bucket.
      if (item == t.current) put_cursor(bigger, b, slot);
    }
  }
  bigger.count = t.count;
  // After the swap the old buckets, their keys and values moved out, are released with bigger when
  // the function returns.
  swap(t, bigger);
}

bool add_hashed(hash_table_object& t, rawbytes key, rawbytes value, std::int32_t h) {
  // The cursor goes to the found item or the chain's end either way; a key already present keeps
  // its value, returns false and leaves the cursor on that item.
  hash_item* item = locate(t, key, h);
  std::size_t b = bucket_of(t, h);
  put_cursor(t, b, item);
  if (item->key) return false;
  // The end item is filled in place and item_create gives it a new keyless successor, so the chain
  // stays ended.
  item_create(*item, key, value, h);
  t.filled.insert(b);
  ++t.count;
  // Example: with bits 4 (16 buckets) the eighth item makes the count 8 = 2^3, and the table grows
  // to 32 buckets.
  if (t.count >= (std::int32_t{1} << (t.bits - 1))) grow(t);
  return true;
}

bool find_hashed(hash_table_object& t, rawbytes key, std::int32_t h) {
  // A table without buckets holds nothing; the check also keeps bucket_of and locate off an empty
  // vector.
  if (t.table.empty()) return false;
  hash_item* item = locate(t, key, h);
  // A missing key leaves the cursor where it was.
  if (!item->key) return false;
  put_cursor(t, bucket_of(t, h), item);
  return true;
}

template <class F>
auto walk_collect(hash_table_object& t, F of_item) {
  // The walk moves the cursor; when it ends, next_bucket puts it back on the first filled bucket.
  std::vector<decltype(of_item(*t.current))> out;
  out.reserve(static_cast<std::size_t>(std::max(t.count, 0)));
  if (first_bucket(t)) {
    do out.push_back(of_item(*t.current));
    while (next_item(t));
  }
  return out;
}

std::string as_text(rawbytes bytes) { return std::string(bytes.begin(), bytes.end()); }

rawbytes key_of(const hash_table_object& t) {
  // With no cursor, or a cursor on a chain's end, the key is empty.
  return t.current && t.current->key ? rawbytes(*t.current->key) : rawbytes();
}
rawbytes value_of(const hash_table_object& t) { return t.current ? rawbytes(t.current->value) : rawbytes(); }

}  // namespace

rawbytes text_bytes(std::string_view text) {
  return rawbytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// filled_buckets --------------------------------------------------------------

void filled_buckets::reset(std::size_t n) {
  // One bit per bucket at level 0, and at each level above one bit per word of the level below, up
  // to a level of one word. Example: 8192 buckets give levels of 128, 2 and 1 words; 0 buckets
  // give one level of no words, as the do-while always makes one level.
  size_ = n;
  levels_.clear();
  std::size_t words = n;
  do {
    words = (words + 63) / 64;
    levels_.emplace_back(words, 0);
  } while (words > 1);
}

// A bit above means the word below is not zero; the climb stops at a word that was already
// non-empty, whose bit above is set. Example: bucket 130 sets bit 2 of word 2 and, if that word
// was empty, bit 2 of level 1's word 0.
void filled_buckets::insert(std::size_t bucket) {
  for (std::vector<std::uint64_t>& words : levels_) {
    std::uint64_t& word = words[bucket / 64];
    bool was_empty = word == 0;
    word |= std::uint64_t{1} << (bucket % 64);
    if (!was_empty) return;
    bucket /= 64;
  }
}

// The reverse of insert: a bit above is cleared only when the word below has become zero.
void filled_buckets::erase(std::size_t bucket) {
  for (std::vector<std::uint64_t>& words : levels_) {
    std::uint64_t& word = words[bucket / 64];
    word &= ~(std::uint64_t{1} << (bucket % 64));
    if (word != 0) return;
    bucket /= 64;
  }
}

// Returns the first filled bucket at or after bucket, or size_ when there is none.
std::size_t filled_buckets::next(std::size_t bucket) const {
  if (bucket >= size_) return size_;
  // Up: the first level whose word holds a set bit at or after the position.
  std::size_t level = 0;
  std::size_t position = bucket;
  for (;;) {
    const std::vector<std::uint64_t>& words = levels_[level];
    std::size_t w = position / 64;
    if (w >= words.size()) return size_;
    // Bits below the position are masked off, so only buckets at or after it count.
    std::uint64_t bits = words[w] & (~std::uint64_t{0} << (position % 64));
    if (bits != 0) {
      position = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      break;
    }
    if (level + 1 == levels_.size()) return size_;
    ++level;
    // No set bit in word w: the search goes on from the next word, which is bit w + 1 one level
    // up.
    position = w + 1;
  }
  // Down: the lowest set bit of each word below.
  while (level > 0) {
    --level;
    // A set bit above means a non-zero word here, so countr_zero finds a filled bucket. Example
    // with 8192 buckets and only bucket 4000 filled: next(5) finds nothing in level 0's word 0,
    // finds bit 62 at level 1 from position 1, then comes down to 62 * 64 + 32 = 4000.
    position = position * 64 + static_cast<std::size_t>(std::countr_zero(levels_[level][position]));
  }
  return position;
}

// hash_item -------------------------------------------------------------------

hash_item::hash_item(const hash_item& source) : hash_item(copy_chain(source)) {}

hash_item& hash_item::operator=(const hash_item& source) {
  // Replaces this item and its whole chain with a copy of the source's chain.
  item_assign(*this, source);
  return *this;
}

hash_item& hash_item::operator=(hash_item&& source) noexcept {
  if (this != &source) {
    // The source may live in the chain being replaced: take its parts first.
    std::unique_ptr<hash_item> old = std::move(next);
    key = std::move(source.key);
    value = std::move(source.value);
    hash = source.hash;
    next = std::move(source.next);
    release_chain(std::move(old));
  }
  return *this;
}

hash_item::~hash_item() { release_chain(std::move(next)); }

// Fills item with copies of key and value and the given hash; its successor is next when given,
// otherwise a new keyless end item.
void item_create(hash_item& item, rawbytes key, rawbytes value, std::int32_t hash, std::unique_ptr<hash_item> next) {
  // Copies first: key and value may be views of this very item.
  byte_array key_copy(key.begin(), key.end());
  byte_array value_copy(value.begin(), value.end());
  item.key = std::move(key_copy);
  item.value = std::move(value_copy);
  item.hash = hash;
  // The old successor chain is released only after the new one is in place.
  std::unique_ptr<hash_item> old = std::move(item.next);
  item.next = next ? std::move(next) : std::make_unique<hash_item>();
  release_chain(std::move(old));
}

void item_assign(hash_item& target, const hash_item& source) {
  if (&target == &source) return;
  // copy_chain builds the copy before the move assignment releases the target's chain, so a source
  // inside that chain is read whole first.
  target = copy_chain(source);
}

// Leaves the item keyless with no successor, an end item; the result is always true.
bool item_destroy(hash_item& item) {
  release_chain(std::move(item.next));
  item.key.reset();
  item.value = byte_array();
  item.hash = 0;
  return true;
}

// hash_table_object -----------------------------------------------------------

hash_table_object::hash_table_object(const hash_table_object& source) { hash_assign(*this, source); }

hash_table_object::hash_table_object(hash_table_object&& source) noexcept
    : table(std::move(source.table)),
      filled(std::move(source.filled)),
      bits(source.bits),
      mask(source.mask),
      count(source.count),
      bucket(source.bucket),
      current(source.current) {
  // The source is left with no buckets, like a table never created; the items keep their
  // addresses, so current stays valid in the new object.
  source.table.clear();
  source.filled.reset(0);
  source.bits = source.mask = source.count = source.bucket = 0;
  source.current = nullptr;
}

hash_table_object& hash_table_object::operator=(const hash_table_object& source) {
  hash_assign(*this, source);
  return *this;
}

void swap(hash_table_object& a, hash_table_object& b) noexcept {
  // Swapping the bucket arrays keeps every item where it is in memory, so
  // both cursors stay valid.
  a.table.swap(b.table);
  std::swap(a.filled, b.filled);
  std::swap(a.bits, b.bits);
  std::swap(a.mask, b.mask);
  std::swap(a.count, b.count);
  std::swap(a.bucket, b.bucket);
  std::swap(a.current, b.current);
}

// Life cycle ------------------------------------------------------------------

void hash_create(hash_table_object& table, std::int32_t bits) {
  // bits gives 2^bits buckets: bits 4 gives 16 buckets and mask 15.
  if (bits < 1) stop_after("HASH_TABLE :: size must be >=1", runtime::exit_error);
  if (bits > max_bits) stop_after("HASH_TABLE :: Error allocating memory for hash table", runtime::exit_out_of_memory);
  hash_table_object fresh;
  // length_error and bad_alloc from resize both end in the out-of-memory stop.
  try {
    fresh.table.resize(std::size_t{1} << bits);
  } catch (const std::bad_alloc&) {
    stop_after("HASH_TABLE :: Error allocating memory for hash table", runtime::exit_out_of_memory);
  } catch (const std::length_error&) {
    stop_after("HASH_TABLE :: Error allocating memory for hash table", runtime::exit_out_of_memory);
  }
  fresh.filled.reset(fresh.table.size());
  fresh.bits = bits;
  fresh.mask = static_cast<std::int32_t>((std::uint32_t{1} << bits) - 1);
  // The previous contents end up in fresh, which releases them on return, so hash_create on a used
  // table empties it.
  swap(table, fresh);
}

bool hash_destroy(hash_table_object& table) {
  // The table is emptied by swapping with a default one; a table that had no buckets is reported
  // and false returned.
  bool had_table = !table.table.empty();
  hash_table_object empty;
  swap(table, empty);
  if (!had_table) runtime::write_list(runtime::stderr_unit, "HASH_TABLE :: Could not destroy hash table");
  return had_table;
}

void hash_assign(hash_table_object& target, const hash_table_object& source) {
  if (&target == &source) return;
  if (source.table.empty() && target.table.empty()) return;
  // The target is rebuilt, empty, only when it has no buckets or fewer bits than the source;
  // otherwise its items stay, and each source item replaces a target item of the same key.
  if (target.table.empty() || target.bits < source.bits) hash_create(target, source.bits);
  for (const hash_item& first : source.table) {
    for (const hash_item* item = &first; item->key; item = item->next.get()) {
      // find_hashed leaves the cursor on the old item, which delete_item removes; add_hashed then
      // adds the source's pair under its stored hash.
      if (find_hashed(target, *item->key, item->hash)) delete_item(target);
      add_hashed(target, *item->key, item->value, item->hash);
    }
  }
}

// Adding ----------------------------------------------------------------------

bool hash_add(hash_table_object& table, rawbytes key, rawbytes value) {
  // A table used before hash_create gets one with the default size.
  if (table.table.empty()) hash_create(table);
  return add_hashed(table, key, value, lookup(key));
}

bool hash_add_int_value(hash_table_object& table, rawbytes key, std::int32_t value) {
  return hash_add(table, key, bytes_of(value));
}
bool hash_add_real_value(hash_table_object& table, rawbytes key, float value) {
  return hash_add(table, key, bytes_of(value));
}
bool hash_add_string_value(hash_table_object& table, rawbytes key, std::string_view value) {
  return hash_add(table, key, text_bytes(value));
}
bool hash_add_int_key(hash_table_object& table, std::int32_t key, rawbytes value) {
  return hash_add(table, bytes_of(key), value);
}
bool hash_add_int_key_int_value(hash_table_object& table, std::int32_t key, std::int32_t value) {
  return hash_add(table, bytes_of(key), bytes_of(value));
}
bool hash_add_int_key_real_value(hash_table_object& table, std::int32_t key, float value) {
  return hash_add(table, bytes_of(key), bytes_of(value));
}
bool hash_add_int_key_string_value(hash_table_object& table, std::int32_t key, std::string_view value) {
  return hash_add(table, bytes_of(key), text_bytes(value));
}
bool hash_add_string_key(hash_table_object& table, std::string_view key, rawbytes value) {
  return hash_add(table, text_bytes(key), value);
}
bool hash_add_string_key_int_value(hash_table_object& table, std::string_view key, std::int32_t value) {
  return hash_add(table, text_bytes(key), bytes_of(value));
}
bool hash_add_string_key_real_value(hash_table_object& table, std::string_view key, float value) {
  return hash_add(table, text_bytes(key), bytes_of(value));
}
bool hash_add_string_key_value(hash_table_object& table, std::string_view key, std::string_view value) {
  return hash_add(table, text_bytes(key), text_bytes(value));
}

// Finding ---------------------------------------------------------------------

bool find_item(hash_table_object& table, rawbytes key) { return find_hashed(table, key, lookup(key)); }
// Number keys are their 4 bytes in memory order, so find_item_int_key finds what hash_add_int_key
// added, and a float key matches by its bytes: 0.0 and -0.0 are different keys.
bool find_item_int_key(hash_table_object& table, std::int32_t key) { return find_item(table, bytes_of(key)); }
bool find_item_real_key(hash_table_object& table, float key) { return find_item(table, bytes_of(key)); }
bool find_item_string_key(hash_table_object& table, std::string_view key) { return find_item(table, text_bytes(key)); }

// Cursor ----------------------------------------------------------------------

bool first_bucket(hash_table_object& table) {
  // filled.next(0) gives the first filled bucket or the bucket count, so an empty table, or one
  // with no buckets, clears the cursor and returns false.
  std::size_t b = table.filled.next(0);
  if (b < table.table.size()) {
    put_cursor(table, b, &table.table[b]);
    return true;
  }
  put_cursor(table, 0, nullptr);
  return false;
}

bool next_item(hash_table_object& table) {
  // Without a cursor there is nothing to follow; first_bucket has to come first.
  if (!table.current) return false;
  hash_item* following = table.current->next.get();
  if (following && following->key) {
    table.current = following;
    return true;
  }
  return next_bucket(table);
}

bool next_bucket(hash_table_object& table) {
  if (!table.current) return false;
  // Searches only after the current bucket; at the end first_bucket wraps the cursor back to the
  // first item, and false ends the walk.
  std::size_t b = table.filled.next(static_cast<std::size_t>(table.bucket) + 1);
  if (b < table.table.size()) {
    put_cursor(table, b, &table.table[b]);
    return true;
  }
  first_bucket(table);
  return false;
}

bool delete_item(hash_table_object& table) {
  hash_item* item = table.current;
  // Without a cursor on a keyed item nothing is deleted and false is returned.
  if (!item || !item->key) return false;
  // The following item's contents move into this one, which takes its place
  // in the chain (and in the bucket array when it was the first item).
  std::unique_ptr<hash_item> following = std::move(item->next);
  item->key = std::move(following->key);
  item->value = std::move(following->value);
  item->hash = following->hash;
  // Example: in A -> B -> end, deleting A leaves the bucket's first item holding B with the cursor
  // on it; deleting B instead makes the item that held B the chain's end.
  item->next = std::move(following->next);
  following.reset();
  --table.count;
  auto bucket = static_cast<std::size_t>(table.bucket);
  // table.bucket has to be the bucket of current, as add, find and the walk leave it; a keyless
  // first item means the bucket is now empty.
  if (!table.table[bucket].key) table.filled.erase(bucket);
  // When the deleted item was the last of its chain, the cursor moves on to the next filled
  // bucket, or wraps to the first, so it is not left on a chain's end.
  if (!item->key) next_bucket(table);
  return true;
}

std::int32_t hash_count(const hash_table_object& table) { return table.count; }

// Reading ---------------------------------------------------------------------

std::int32_t hash(const hash_table_object& table) { return table.current ? table.current->hash : 0; }
rawbytes hash_key(const hash_table_object& table) { return key_of(table); }
rawbytes hash_value(const hash_table_object& table) { return value_of(table); }
std::string hash_key_as_string(const hash_table_object& table) { return as_text(key_of(table)); }
std::string hash_value_as_string(const hash_table_object& table) { return as_text(value_of(table)); }
std::int32_t hash_key_as_integer(const hash_table_object& table) { return from_bytes<std::int32_t>(key_of(table)); }
std::int32_t hash_value_as_int(const hash_table_object& table) { return from_bytes<std::int32_t>(value_of(table)); }
float hash_value_as_real(const hash_table_object& table) { return from_bytes<float>(value_of(table)); }
byte_array hash_key_as_bytes(const hash_table_object& table) {
  rawbytes k = key_of(table);
  return byte_array(k.begin(), k.end());
}
byte_array hash_value_as_bytes(const hash_table_object& table) {
  rawbytes v = value_of(table);
  return byte_array(v.begin(), v.end());
}

std::vector<rawbytes> hash_keys(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return rawbytes(*i.key); });
}
std::vector<rawbytes> hash_values(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return rawbytes(i.value); });
}
std::vector<iso_varying_string::varying_string> hash_keys_as_strings(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return iso_varying_string::varying_string(as_text(*i.key)); });
}
std::vector<iso_varying_string::varying_string> hash_values_as_strings(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return iso_varying_string::varying_string(as_text(i.value)); });
}
std::vector<std::int32_t> hash_keys_as_integers(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return from_bytes<std::int32_t>(*i.key); });
}
std::vector<std::int32_t> hash_values_as_ints(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return from_bytes<std::int32_t>(i.value); });
}
std::vector<float> hash_values_as_reals(hash_table_object& table) {
  return walk_collect(table, [](const hash_item& i) { return from_bytes<float>(i.value); });
}

std::int32_t size_rawbytes(rawbytes bytes) { return static_cast<std::int32_t>(bytes.size()); }

void ass_rawbytes_to_varstring(iso_varying_string::varying_string& target, rawbytes bytes) {
  target.chars.assign(bytes.begin(), bytes.end());
}
void ass_rawbytes_to_string(std::string& target, rawbytes bytes) { target.assign(bytes.begin(), bytes.end()); }
void ass_rawbytes_to_int(std::int32_t& target, rawbytes bytes) { target = from_bytes<std::int32_t>(bytes); }
void ass_rawbytes_to_real(float& target, rawbytes bytes) { target = from_bytes<float>(bytes); }
void ass_rawbytes_to_rawbytes(byte_array& target, rawbytes bytes) {
  // The target only grows: writing 4 bytes into a 6-byte target overwrites bytes 0 to 3 and leaves
  // bytes 4 and 5.
  if (target.size() < bytes.size()) target.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), target.begin());
}

// Hash function ---------------------------------------------------------------

void mix_32_bit(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  // All arithmetic is on uint32_t, so the subtractions and shifts wrap modulo 2^32 with defined
  // results.
  a = (a - b - c) ^ (c >> 13);
  b = (b - c - a) ^ (a << 8);
  c = (c - a - b) ^ (b >> 13);
  a = (a - b - c) ^ (c >> 12);
  b = (b - c - a) ^ (a << 16);
  c = (c - a - b) ^ (b >> 5);
  a = (a - b - c) ^ (c >> 3);
  b = (b - c - a) ^ (a << 10);
  c = (c - a - b) ^ (b >> 15);
}

// Hashes the key 12 bytes at a time into three 32-bit words, then adds the remaining 0 to 11 bytes
// and the length, mixes once more and returns c.
std::int32_t lookup(rawbytes key, std::int32_t initial) {
  std::uint32_t a = 0x9E3779B9u;
  std::uint32_t b = 0x9E3779B9u;
  std::uint32_t c = static_cast<std::uint32_t>(initial);
  const std::uint8_t* k = key.data();
  std::size_t left = key.size();
  while (left >= 12) {
    a += word_at(k);
    b += word_at(k + 4);
    c += word_at(k + 8);
    mix_32_bit(a, b, c);
    k += 12;
    left -= 12;
  }
  // Example: a 5-byte key has no full block; c gets 5, case 5 adds byte 4 to b and bytes 0 to 3 to
  // a, least-significant first, before the final mix.
  c += static_cast<std::uint32_t>(key.size());
  // The lowest byte of c holds the length, so the last tail bytes start at
  // its second byte.
  switch (left) {
    case 11: c += static_cast<std::uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<std::uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<std::uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<std::uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<std::uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<std::uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<std::uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<std::uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<std::uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  mix_32_bit(a, b, c);
  // The unsigned result comes back as int32; bucket_of reads it as unsigned again.
  return static_cast<std::int32_t>(c);
}

// Printing --------------------------------------------------------------------

namespace {
// One line per item: the key's first byte as a character (a blank for an empty key), the value
// read as a 4-byte integer, and the hash in hexadecimal.
void append_item(std::string& line, const hash_item& item) {
  line.push_back(item.key && !item.key->empty() ? static_cast<char>((*item.key)[0]) : ' ');
  line.append(" => ");
  runtime::fmt::put_i(line, from_bytes<std::int32_t>(item.value), 4);
  line.append(" [");
  runtime::fmt::put_z(line, static_cast<std::uint32_t>(item.hash), 8);
  line.append("]");
}
}  // namespace

void print_item(int unit, const hash_item& item) {
  std::string line;
  append_item(line, item);
  runtime::write_record(unit, line);
}

void print_item_to_stdout(const hash_item& item) { print_item(runtime::stdout_unit, item); }

void print_hash(int unit, hash_table_object& table) {
  // Printing walks with the table's own cursor, which ends back on the first item.
  if (!first_bucket(table)) {
    runtime::write_list(runtime::stderr_unit, "HASH_TABLE :: Could not find start of table in print");
    return;
  }
  std::int32_t printed = 0;
  std::int32_t last_bucket = -1;
  std::string line;
  do {
    line.clear();
    // The first item of a bucket starts with the bucket number, the rest of its chain with an
    // arrow.
    if (table.bucket != last_bucket) {
      runtime::fmt::put_i(line, table.bucket, 4);
      line.append("  ");
      last_bucket = table.bucket;
    } else {
      line.append("    -> ");
    }
    append_item(line, *table.current);
    runtime::write_record(unit, line);
    ++printed;
  } while (next_item(table));
  // Fewer items printed than count writes the shortfall on the same unit and stops the program.
  if (printed < table.count) {
    runtime::write_list(unit, "Did not print all elements! ", table.count - printed);
    runtime::stop(runtime::exit_error);
  }
}

void print_hash_to_stdout(hash_table_object& table) { print_hash(runtime::stdout_unit, table); }

}  // namespace hash_table
