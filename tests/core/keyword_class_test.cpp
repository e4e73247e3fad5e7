/*
 * Tests the keyword parser in keyword_class. An object is declared with a list of valid keyword
 * names, fed lines from files, from strings or by direct add calls, then queried, split into
 * values, assigned to typed variables, printed, read back and pruned. Keyword names match without
 * regard to case or trailing blanks. A repeated keyword gathers its values, joined by '&',
 * together with a count, and undeclared names are refused and kept in bad_keywords. Every test
 * starts from the fixture's three declared keywords, and run_in_process captures standard output,
 * standard error and any stop status so that messages and program stops can be checked.
 */
#include "core/keyword_class.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/file_functions.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

namespace kc = keyword_class;
using iso_varying_string::varying_string;
using test_support::read_file;
using test_support::run_in_process;
using test_support::temp_dir;
using test_support::write_file;

// Converts literals into the varying_string list that initialise_keyword_object takes.
std::vector<varying_string> names(std::initializer_list<std::string_view> list) {
  std::vector<varying_string> out;
  for (std::string_view s : list) out.emplace_back(s);
  return out;
}

// Resolves a file name below the fixtures folder of the directory given by SUITE_TEST_FIXTURES.
std::string fixture(const std::string& name) { return test_support::fixture_path(SUITE_TEST_FIXTURES, "fixtures/" + name); }

// Plain strings give readable gtest diffs when lists of values are compared.
std::vector<std::string> texts(const std::vector<varying_string>& list) {
  std::vector<std::string> out;
  for (const varying_string& s : list) out.push_back(s.chars);
  return out;
}

// A free-format line as the library writes it.
std::string line(const std::string& text) { return " " + text + "\n"; }

// Each call on an object that was never initialised writes this once; ObjectNotInitialised counts
// seven of them.
const std::string not_initialised = line("KEYWORD_PARSER :: ERROR! Key object not initialised!");

class KeywordClass : public ::testing::Test {
 protected:
  // Names are declared in mixed case, and the tests look them up in other cases, which still
  // succeeds.
  void SetUp() override { kc::initialise_keyword_object(object, names({"title", "VERBOSE", "size"})); }
  // Closes every unit the runtime still has open, so a file opened by one test, such as the unit
  // parse_file reads in UndeclaredKeywordEndsTheFile, does not carry into the next.
  void TearDown() override { runtime::close_all_units(); }

  // Runs the call and expects it to write nothing and not to stop.
  template <class Call>
  void quietly(Call call) {
    // run_in_process returns what the call wrote to each stream, and a stop status only if the
    // call stopped the program.
    auto o = run_in_process(call);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.stop_status.has_value());
  }

  kc::keyword_object object;
  temp_dir dir;
};

// The file must give TITLE the one value "Run 7", VERBOSE no value, and SIZE the two values 10 and
// 20, and parsing it writes nothing.
TEST_F(KeywordClass, ParsesFileWithCommentsCaseAndRepeatedKeywords) {
  bool parsed = false;
  quietly([&] { parsed = kc::open_then_parse(object, fixture("settings.kwd")); });
  EXPECT_TRUE(parsed);

  quietly([&] {
    // "Title" finds TITLE, so case is ignored in lookups as well as in the file.
    kc::keyvalue title = kc::get_keyword_value(object, "Title");
    EXPECT_EQ(title.value.chars, "Run 7");
    EXPECT_EQ(title.nvalues, 1);
    EXPECT_TRUE(kc::keyword_exists(object, "verbose"));
    // A keyword given without a value exists, has no value and counts 0 values, the same count as
    // a keyword never given.
    EXPECT_FALSE(kc::keyword_has_value(object, "verbose"));
    EXPECT_EQ(kc::get_num_value(object, "verbose"), 0);
    EXPECT_EQ(kc::get_num_value(object, "absent"), 0);
    EXPECT_FALSE(kc::keyword_exists(object, "absent"));

    // Trailing blanks of the lookup key are ignored.
    kc::keyvalue size = kc::get_keyword_value(object, varying_string("size  "));
    // Values of a repeated keyword come back joined by '&' in the order given, and nvalues counts
    // them.
    EXPECT_EQ(size.value.chars, "10&20");
    EXPECT_EQ(size.nvalues, 2);
    EXPECT_EQ(kc::get_num_value_varstr(object, varying_string("SIZE")), 2);
    // Value numbers start at 1.
    kc::keyvalue second = kc::get_one_keyword_value(object, "size", 2);
    EXPECT_EQ(second.value.chars, "20");
    EXPECT_EQ(second.nvalues, 1);
    // A keyword of one value gives it whatever value number is asked for.
    EXPECT_EQ(kc::get_one_keyword_value(object, "title", 5).value.chars, "Run 7");

    std::int32_t first = 0;
    // Assigning to a scalar reads only the first value.
    kc::assign(first, size);
    EXPECT_EQ(first, 10);
    // The array starts with five entries and ends with two, so assigning resizes it to the value
    // count rather than filling its front.
    std::vector<std::int32_t> all(5, -1);
    kc::assign_keyword_to_intarray(all, size);
    EXPECT_EQ(all, (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(texts(kc::split_keyvalue(size)), (std::vector<std::string>{"10", "20"}));
  });
  // Nothing is recorded as bad when every keyword in the file is declared.
  EXPECT_TRUE(object.bad_keywords.empty());
}

TEST_F(KeywordClass, UndeclaredKeywordEndsTheFile) {
  bool parsed = true;
  // Parsing stops at the first undeclared keyword, returns false and shows the line on standard
  // error.
  auto o = run_in_process([&] { parsed = kc::open_then_parse(object, fixture("undeclared.kwd")); });
  EXPECT_FALSE(parsed);
  // The whole line buffer is shown.
  EXPECT_EQ(o.err, line("KEYWORD_CLASS :: error at this line: " + runtime::padded("colour red", 1000)));
  EXPECT_EQ(o.out, "");
  // The bad keyword is kept in upper case and without its value.
  EXPECT_EQ(texts(object.bad_keywords), std::vector<std::string>{"COLOUR"});
  // What came before stays; nothing after the bad line was read.
  EXPECT_EQ(kc::get_num_value(object, "title"), 1);
  EXPECT_FALSE(kc::keyword_exists(object, "size"));

  // COLOUR is still undeclared here, so the same line fails again.
  kc::initialise_keyword_object(object, names({"title", "size"}));
  quietly([&] {
    bool ok = true;
    // file_open returns the unit number that parse_file then reads from.
    std::int32_t unit = file_functions::file_open(fixture("undeclared.kwd"), nullptr, "old");
    // With the third argument true, the failure only returns false and writes no error line.
    ok = kc::parse_file(object, unit, true);
    EXPECT_FALSE(ok);
  });
}

TEST_F(KeywordClass, RefusedLines) {
  struct refused {
    std::vector<std::string> before;  // lines that are taken
    std::string line;
    std::string err;
    std::vector<std::string> bad;
  };
  const std::string three_lines = line("KEYWORD_CLASS ::: Error!") +
                                  line("Encountered keyword with no value but this keyword has already been specified!") +
                                  line("Multiple instances of keywords must all have a value.");
  // Each case gives lines taken first, then a line that must be refused, with its exact message
  // and the bad keywords it records. A keyword is given either once without a value or any number
  // of times with values, never a mix of the two. Undeclared keywords and blank lines are refused
  // silently, and a blank line records an empty bad keyword.
  const std::vector<refused> cases = {
      {{"verbose"}, "  Verbose", three_lines, {}},
      {{"size 5"}, "size", three_lines, {}},
      {{"size"}, "size 5",
       line("KEYWORD_VALUE :: Error! Trying to add another value for keyword that had no value."), {}},
      {{}, "colour red", "", {"COLOUR"}},
      {{}, "   ", "", {""}},
      // Only a blank ends a keyword.
      {{}, "size\t5", "", {"SIZE\t5"}},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting each case afresh keeps values and bad keywords from earlier cases out of it.
    kc::initialise_keyword_object(object, names({"title", "VERBOSE", "size"}));
    // ASSERT stops the case if a line meant to set it up is itself refused.
    for (const std::string& b : c.before) ASSERT_TRUE(kc::parse_line(object, b));
    bool added = true;
    auto o = run_in_process([&] { added = kc::parse_line(object, c.line); });
    EXPECT_FALSE(added);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(texts(object.bad_keywords), c.bad);
  }
  // The refused line changed nothing.
  EXPECT_FALSE(kc::keyword_exists(object, "size"));
}

TEST_F(KeywordClass, ValuesHoldingTheDelimiter) {
  struct delimiter_case {
    std::vector<std::string> lines;
    std::vector<std::string> values;  // of TITLE, as given
    std::string joined;
  };
  // The joined text alone is ambiguous here: "&&&&&x&" comes from "&", "&&" and "x&". Even so,
  // splitting, assigning and get_one_keyword_value return each value exactly as it was given.
  const std::vector<delimiter_case> cases = {
      {{"title Tom & Jerry"}, {"Tom & Jerry"}, "Tom & Jerry"},
      {{"title &"}, {"&"}, "&"},
      {{"title a&b", "title c"}, {"a&b", "c"}, "a&b&c"},
      {{"title 1", "title 2&3"}, {"1", "2&3"}, "1&2&3"},
      {{"title &", "title &&", "title x&"}, {"&", "&&", "x&"}, "&&&&&x&"},
  };
  for (const delimiter_case& c : cases) {
    SCOPED_TRACE(c.joined);
    kc::initialise_keyword_object(object, names({"title", "VERBOSE", "size"}));
    quietly([&] {
      for (const std::string& l : c.lines) EXPECT_TRUE(kc::parse_line(object, l));
      // A second keyword shows that the round trip below keeps other keywords intact.
      kc::parse_line(object, "size 4");
    });
    auto n = static_cast<std::int32_t>(c.values.size());
    kc::keyvalue all = kc::get_keyword_value(object, "title");
    EXPECT_EQ(all.value.chars, c.joined);
    EXPECT_EQ(all.nvalues, n);
    EXPECT_EQ(texts(kc::split_keyvalue(all)), c.values);
    std::vector<varying_string> words;
    kc::assign(words, all);
    EXPECT_EQ(texts(words), c.values);
    varying_string first;
    kc::assign(first, all);
    EXPECT_EQ(first.chars, c.values[0]);
    // Each value is fetched on its own by its 1-based number.
    for (std::int32_t i = 1; i <= n; ++i) {
      kc::keyvalue one = kc::get_one_keyword_value(object, "title", i);
      EXPECT_EQ(one.value.chars, c.values[static_cast<std::size_t>(i - 1)]);
      EXPECT_EQ(one.nvalues, 1);
      // A single value is never split, even when it holds '&'.
      EXPECT_EQ(texts(kc::split_keyvalue(one)), std::vector<std::string>{one.value.chars});
    }

    // Printed and read back: the same values.
    std::string expected;
    // Printing writes each value on its own line: the upper-cased keyword, one blank, then the
    // value.
    for (const std::string& v : c.values) expected += "TITLE " + v + "\n";
    kc::open_then_print(object, dir.file("out.kwd"));
    // The lines are searched for rather than compared whole, because where the SIZE line falls
    // depends on its hash bucket.
    EXPECT_NE(read_file(dir.file("out.kwd")).find(expected), std::string::npos);
    kc::keyword_object again;
    kc::initialise_keyword_object(again, names({"title", "VERBOSE", "size"}));
    // Reading the printed file back gives the same joined text and the same values.
    quietly([&] { EXPECT_TRUE(kc::open_then_parse(again, dir.file("out.kwd"))); });
    EXPECT_EQ(kc::get_keyword_value(again, "title").value.chars, c.joined);
    EXPECT_EQ(texts(kc::split_keyvalue(kc::get_keyword_value(again, "title"))), c.values);
    EXPECT_EQ(kc::get_keyword_value(again, "size").value.chars, "4");
  }
}

TEST_F(KeywordClass, SplittingACallersValueKeepsAllText) {
  struct split_case {
    std::string value;
    std::int32_t nvalues;
    std::vector<std::string> parts;
  };
  // A value built by the caller is split at its first nvalues - 1 delimiters. The last part keeps
  // any further '&', missing parts come back empty, and nvalues 0 gives no parts at all.
  const std::vector<split_case> cases = {
      {"a&b", 1, {"a&b"}},
      {"a&b", 2, {"a", "b"}},
      {"a&b&c", 2, {"a", "b&c"}},
      {"a", 3, {"a", "", ""}},
      {"&", 2, {"", ""}},
      {"", 0, {}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.value);
    kc::keyvalue kv{varying_string(c.value), c.nvalues};
    EXPECT_EQ(texts(kc::split_keyvalue(kv)), c.parts);
  }
  // A lookup whose text the caller changed is split at each delimiter.
  kc::parse_line(object, "title a&b");
  kc::parse_line(object, "title c");
  kc::keyvalue kv = kc::get_keyword_value(object, "title");
  kv.value = varying_string("x&y&zz");
  // The lookup's nvalues of 2 still applies, so only the first '&' of the new text splits it.
  EXPECT_EQ(texts(kc::split_keyvalue(kv)), (std::vector<std::string>{"x", "y&zz"}));
}

TEST_F(KeywordClass, LineSplitting) {
  struct split_case {
    std::string line;
    std::string keyword;
    std::string value;  // empty: given without value
  };
  // The keyword is the first blank-delimited word, upper-cased. The value is the rest of the line
  // with outer blanks removed and inner blanks kept, and an empty rest means no value.
  const std::vector<split_case> cases = {
      {"title", "TITLE", ""},
      {"   title   ", "TITLE", ""},
      {"  title    two  words   here  ", "TITLE", "two  words   here"},
      {"SiZe 7", "SIZE", "7"},
      {"title Mixed Case", "TITLE", "Mixed Case"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.line);
    kc::initialise_keyword_object(object, names({"title", "size"}));
    quietly([&] { EXPECT_TRUE(kc::parse_varstr_line(object, varying_string(c.line))); });
    EXPECT_TRUE(kc::keyword_exists(object, c.keyword));
    EXPECT_EQ(kc::keyword_has_value(object, c.keyword), !c.value.empty());
    if (!c.value.empty()) {
      EXPECT_EQ(kc::get_keyword_value(object, c.keyword).value.chars, c.value);
    }
  }

  // A line that fills the whole buffer without a blank is all keyword.
  std::string long_keyword(1000, 'K');
  kc::initialise_keyword_object(object, names({long_keyword}));
  // The file line is 1005 characters long, and its last five are not taken as a value, so the
  // keyword is given with no value.
  write_file(dir.file("long.kwd"), long_keyword + "EXTRA\n");
  quietly([&] { EXPECT_TRUE(kc::open_then_parse(object, dir.file("long.kwd"))); });
  EXPECT_TRUE(kc::keyword_exists(object, long_keyword));
  EXPECT_FALSE(kc::keyword_has_value(object, long_keyword));
}

TEST_F(KeywordClass, AddingDirectly) {
  quietly([&] {
    // The key variants ignore case and trailing blanks, and trailing blanks of values are dropped
    // as well.
    EXPECT_TRUE(kc::add_keyword(object, "title", "one  "));
    EXPECT_TRUE(kc::add_varstr_keyword(object, varying_string("TITLE "), "two"));
    EXPECT_TRUE(kc::add_key_varstr_word(object, "Title", varying_string("  three")));
    EXPECT_TRUE(kc::add_varstr_key_varstr_word(object, varying_string("title"), varying_string("four")));
    EXPECT_TRUE(kc::add_varstr_keyword_novalue(object, varying_string("verbose")));
    EXPECT_TRUE(kc::add_keyword_novalue(object, "size"));
  });
  kc::keyvalue title = kc::get_keyword_value(object, "title");
  // Trailing blanks go; leading blanks of a value given directly stay.
  EXPECT_EQ(title.value.chars, "one&two&  three&four");
  // Each of the four add calls contributed one value.
  EXPECT_EQ(title.nvalues, 4);
  EXPECT_EQ(kc::get_one_keyword_value(object, "title", 4).value.chars, "four");
  EXPECT_EQ(kc::get_one_keyword_value(object, "title", 1).value.chars, "one");
  // Undeclared names are refused and recorded upper-cased, in the order they were given.
  EXPECT_FALSE(kc::add_keyword(object, "colour", "red"));
  EXPECT_FALSE(kc::add_keyword_novalue(object, "shade"));
  EXPECT_EQ(texts(object.bad_keywords), (std::vector<std::string>{"COLOUR", "SHADE"}));
}

TEST_F(KeywordClass, LookupMessages) {
  kc::parse_line(object, "size 10");
  kc::parse_line(object, "size 20");
  kc::parse_line(object, "verbose");

  // Preset so that the lookup can be seen to overwrite both fields.
  kc::keyvalue kv{varying_string("x"), 9};
  auto o = run_in_process([&] { kv = kc::get_keyword_value(object, "title  "); });
  // A missing keyword is reported on standard output with the key exactly as passed, trailing
  // blanks included, and the lookup gives an empty value with count 0.
  EXPECT_EQ(o.out, line("kwd not found: title  "));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(kv.value.chars, "");
  EXPECT_EQ(kv.nvalues, 0);

  // Asking for the value of a keyword given without one writes this message and stops with status
  // 1.
  o = run_in_process([&] { kc::get_keyword_value_varstr(object, varying_string("Verbose")); });
  EXPECT_EQ(o.out, line("value not found for keyword: Verbose"));
  EXPECT_EQ(o.stop_status, 1);

  // Value numbers past the count or below 1 are refused on standard error, without the leading
  // blank the other messages carry, and the whole joined value comes back instead.
  for (std::int32_t n : {3, 0}) {
    o = run_in_process([&] { kv = kc::get_one_keyword_value_varstr(object, varying_string("size"), n); });
    EXPECT_EQ(o.err, "KEYWORD_PARSER :: ERROR! Key value does not have " + std::to_string(n) + " values!\n");
    EXPECT_EQ(kv.value.chars, "10&20");
    EXPECT_EQ(kv.nvalues, 2);
  }
}

TEST_F(KeywordClass, ObjectNotInitialised) {
  kc::keyword_object fresh;
  // Each of the seven calls writes the message once and returns false or 0, and none of them
  // records a bad keyword.
  auto o = run_in_process([&] {
    EXPECT_FALSE(kc::add_keyword(fresh, "title", "x"));
    EXPECT_FALSE(kc::add_keyword_novalue(fresh, "title"));
    EXPECT_FALSE(kc::parse_line(fresh, "title x"));
    EXPECT_FALSE(kc::keyword_exists(fresh, "title"));
    EXPECT_FALSE(kc::keyword_has_value(fresh, "title"));
    EXPECT_EQ(kc::get_num_value(fresh, "title"), 0);
    EXPECT_FALSE(kc::delete_keyword(fresh, "title"));
  });
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += not_initialised;
  EXPECT_EQ(o.err, seven);
  EXPECT_TRUE(fresh.bad_keywords.empty());

  kc::keyvalue kv;
  o = run_in_process([&] { kv = kc::get_one_keyword_value(fresh, "Title ", 2); });
  // The key, as passed, is appended to the message with nothing in between.
  EXPECT_EQ(o.err, line("KEYWORD_PARSER :: ERROR! Key object not initialised!Title "));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(kv.nvalues, 0);

  // Printing an object that was never initialised writes nothing and does not stop.
  quietly([&] { kc::print_keyword_object(fresh); });
}

TEST_F(KeywordClass, Initialising) {
  // "ALPHA  " repeats "alpha" once case and trailing blanks are ignored, so the declaration stops
  // with status 1.
  auto o = run_in_process([&] { kc::initialise_keyword_object(object, names({"alpha", "beta", "ALPHA  "})); });
  EXPECT_EQ(o.err, "STOP KEYWORD_PARSER :: Error! Could not add keyword to table of valid keywords\n");
  EXPECT_EQ(o.stop_status, 1);

  // Tables start with the least power of two of buckets that holds the list.
  const std::vector<std::pair<std::size_t, std::int32_t>> sizes = {{0, 1}, {1, 1}, {2, 1}, {5, 3},
                                                                   {8, 3}, {9, 4}, {17, 5}};
  // Worked: 5 names need 8 buckets, which is 2^3, so bits is 3; 9 names need 16, so bits is 4.
  // Lists of up to two names get the floor of 1 bit, and both tables of the object get the same
  // size.
  for (auto [n, bits] : sizes) {
    std::vector<varying_string> valid;
    for (std::size_t i = 0; i < n; ++i) valid.emplace_back("k" + std::to_string(i));
    kc::initialise_keyword_object(object, valid);
    EXPECT_EQ(object.keyword_values.bits, bits) << n;
    EXPECT_EQ(object.value_counts.bits, bits) << n;
  }

  // An empty list declares nothing; a list of one works.
  kc::initialise_keyword_object(object, {});
  // With nothing declared, even k0, declared just before, is refused.
  EXPECT_FALSE(kc::add_keyword_novalue(object, "k0"));
  kc::initialise_keyword_object(object, names({"only"}));
  EXPECT_TRUE(kc::add_keyword(object, "ONLY", "1"));

  // Initialising again starts afresh.
  kc::parse_line(object, "other 2");
  kc::initialise_keyword_object(object, names({"other"}));
  EXPECT_TRUE(object.bad_keywords.empty());
  EXPECT_FALSE(kc::keyword_exists(object, "only"));
  EXPECT_TRUE(kc::parse_line(object, "other 2"));
}

TEST_F(KeywordClass, DeleteAndGiveAgain) {
  // These lines give SIZE two values, VERBOSE none and TITLE one.
  for (const char* l : {"size 10", "size 20", "verbose", "title t"}) kc::parse_line(object, l);
  quietly([&] {
    EXPECT_TRUE(kc::delete_keyword(object, "Size"));
    EXPECT_TRUE(kc::delete_varstr_keyword(object, varying_string("verbose")));
    // Deleting a keyword that is no longer present returns false.
    EXPECT_FALSE(kc::delete_keyword(object, "verbose"));
  });
  EXPECT_FALSE(kc::keyword_exists(object, "size"));
  // Deleting removes every value of a keyword, so its count drops to 0.
  EXPECT_EQ(kc::get_num_value(object, "size"), 0);
  EXPECT_TRUE(kc::parse_line(object, "size 5"));
  // VERBOSE had no value before. After deletion it accepts one, which RefusedLines shows is
  // refused while the valueless entry stands.
  EXPECT_TRUE(kc::parse_line(object, "verbose 1"));
  kc::keyvalue size = kc::get_keyword_value(object, "size");
  EXPECT_EQ(size.value.chars, "5");
  EXPECT_EQ(size.nvalues, 1);
  EXPECT_EQ(kc::get_num_value(object, "verbose"), 1);
  // Deleting other keywords leaves TITLE untouched.
  EXPECT_EQ(kc::get_num_value(object, "title"), 1);
}

// The lines print writes for keywords added in the given order: ascending
// bucket of each keyword's hash in a table of mask + 1 buckets, keywords of
// one bucket in the order they were (last) added.
std::string in_walk_order(std::vector<std::pair<std::string, std::vector<std::string>>> keywords, std::int32_t mask) {
  // Computes the bucket as the table does: the keyword's hash over its bytes, masked.
  auto bucket = [mask](const std::string& key) { return hash_table::lookup(hash_table::text_bytes(key)) & mask; };
  // stable_sort keeps the given order inside a bucket, so callers list keywords in the order they
  // were last added.
  std::stable_sort(keywords.begin(), keywords.end(),
                   [&](const auto& a, const auto& b) { return bucket(a.first) < bucket(b.first); });
  std::string out;
  for (const auto& [key, values] : keywords) {
    // A keyword without values prints as its name alone.
    if (values.empty()) out += key + "\n";
    for (const std::string& v : values) out += key + " " + v + "\n";
  }
  return out;
}

TEST_F(KeywordClass, PrintsAndReadsBack) {
  kc::open_then_parse(object, fixture("settings.kwd"));
  // The expected order is derived from the object's own mask. Asserting the mask first makes a
  // change of table size fail here rather than as a mismatched order.
  ASSERT_EQ(object.keyword_values.mask, 7);
  const std::string expected =
      in_walk_order({{"TITLE", {"Run 7"}}, {"VERBOSE", {}}, {"SIZE", {"10", "20"}}}, object.keyword_values.mask);
  // Without a unit argument, print writes to standard output; open_then_print writes the same
  // lines to a file.
  auto o = run_in_process([&] { kc::print_keyword_object(object); });
  EXPECT_EQ(o.out, expected);

  kc::open_then_print(object, dir.file("out.kwd"));
  EXPECT_EQ(read_file(dir.file("out.kwd")), expected);

  kc::keyword_object again;
  kc::initialise_keyword_object(again, names({"title", "VERBOSE", "size"}));
  // The printed lines are valid input: read back, every value and count matches.
  quietly([&] { EXPECT_TRUE(kc::open_then_parse_varstr(again, varying_string(dir.file("out.kwd")))); });
  for (const char* k : {"title", "size"}) {
    EXPECT_EQ(kc::get_keyword_value(again, k).value, kc::get_keyword_value(object, k).value);
    EXPECT_EQ(kc::get_num_value(again, k), kc::get_num_value(object, k));
  }
  EXPECT_TRUE(kc::keyword_exists(again, "verbose"));
  EXPECT_FALSE(kc::keyword_has_value(again, "verbose"));

  // An empty object leaves an empty file, whatever the file held.
  kc::initialise_keyword_object(again, names({"title"}));
  quietly([&] { kc::open_then_print_varstr(again, varying_string(dir.file("out.kwd"))); });
  EXPECT_EQ(read_file(dir.file("out.kwd")), "");
}

TEST_F(KeywordClass, FurtherValueMovesKeywordBehindItsBucket) {
  // Two keywords that share a bucket of the table of eight buckets.
  std::vector<std::string> candidates;
  for (int i = 0; i < 40; ++i) candidates.push_back("K" + std::to_string(i));
  auto bucket = [](const std::string& k) { return hash_table::lookup(hash_table::text_bytes(k)) & 7; };
  std::string a, b;
  // With forty names and eight buckets, at least two names share a bucket, so the search finds a
  // pair.
  for (std::size_t i = 0; i < candidates.size() && b.empty(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (bucket(candidates[i]) == bucket(candidates[j])) {
        a = candidates[i];
        b = candidates[j];
        break;
      }
    }
  }
  ASSERT_FALSE(b.empty());
  kc::initialise_keyword_object(object, names({a, b}));
  kc::add_keyword(object, a, "1");
  kc::add_keyword(object, b, "2");
  // A is given a further value after B was added.
  kc::add_keyword(object, a, "3");
  ASSERT_EQ(object.keyword_values.mask, 7);
  auto o = run_in_process([&] { kc::print_keyword_object(object, runtime::stdout_unit); });
  // B, added between A's two values, prints first, and both of A's values follow it together.
  EXPECT_EQ(o.out, b + " 2\n" + a + " 1\n" + a + " 3\n");
}

TEST_F(KeywordClass, FilesThatCannotBeOpened) {
  bool parsed = true;
  const std::string missing = dir.file("missing.kwd");
  // A missing file makes parsing return false and shows the path on standard error.
  auto o = run_in_process([&] { parsed = kc::open_then_parse(object, missing); });
  EXPECT_FALSE(parsed);
  EXPECT_EQ(o.err, line("KEYWORD_CLASS :: Unable to find file: " + missing));

  const std::string nowhere = dir.file("no/such/folder/out.kwd");
  // A keyword is given so that print has a line to write.
  kc::parse_line(object, "verbose");
  o = run_in_process([&] { kc::open_then_print(object, nowhere); });
  EXPECT_EQ(o.err, line("KEYWORD_CLASS :: Unable to open file: " + nowhere));
  // The failed open leaves no file behind.
  EXPECT_FALSE(runtime::file_exists(nowhere));
}

TEST_F(KeywordClass, Assignments) {
  // The two blanks after TITLE are skipped, and SIZE gets "1.5" and "2.5e1".
  for (const char* l : {"title  Run 7", "size 1.5", "size 2.5e1"}) kc::parse_line(object, l);
  kc::keyvalue title = kc::get_keyword_value(object, "title");
  kc::keyvalue size = kc::get_keyword_value(object, "size");

  varying_string vs;
  kc::assign(vs, size);
  EXPECT_EQ(vs.chars, "1.5");
  runtime::fixed_text<8> wide;
  kc::assign(wide, title);
  // A fixed text longer than the value is padded with blanks, and a shorter one is truncated.
  EXPECT_EQ(wide.str(), "Run 7   ");
  runtime::fixed_text<3> narrow;
  kc::assign_keyword_to_string(narrow, title);
  EXPECT_EQ(narrow.str(), "Run");

  float r = 0;
  kc::assign_keyword_to_real(r, size);
  EXPECT_EQ(r, 1.5f);
  double d = 0;
  // The second value on its own, written in exponent form, reads as 25.
  kc::assign_keyword_to_double(d, kc::get_one_keyword_value(object, "size", 2));
  EXPECT_EQ(d, 25.0);
  std::vector<float> reals;
  kc::assign_keyword_to_realarray(reals, size);
  EXPECT_EQ(reals, (std::vector<float>{1.5f, 25.0f}));
  // Arrays are resized to the value count whatever their size before: one element grows to two,
  // three shrink to two, and an empty keyvalue empties the array.
  std::vector<double> doubles(1);
  kc::assign(doubles, size);
  EXPECT_EQ(doubles, (std::vector<double>{1.5, 25.0}));
  std::vector<varying_string> words(3);
  kc::assign_keyword_to_vstring_array(words, size);
  EXPECT_EQ(texts(words), (std::vector<std::string>{"1.5", "2.5e1"}));
  kc::assign(words, kc::keyvalue{});
  EXPECT_TRUE(words.empty());

  // A value that is not a number ends the program as an input/output failure.
  for (const kc::keyvalue& kv : {title, kc::keyvalue{}}) {
    auto o = run_in_process([&] {
      std::int32_t i = 0;
      kc::assign_keyword_to_int(i, kv);
    });
    // Both the text "Run 7" and an empty keyvalue stop with status 2.
    EXPECT_EQ(o.stop_status, 2);
  }
  auto o = run_in_process([&] {
    std::vector<std::int32_t> ints;
    // "1.5" is not read as an integer, so filling an integer array stops the same way.
    kc::assign_keyword_to_intarray(ints, size);
  });
  EXPECT_EQ(o.stop_status, 2);
}

TEST_F(KeywordClass, ManyValuesOfOneKeyword) {
  // Many values of one keyword come back complete and in order, one by one
  // and all at once.  How the time to collect them grows is measured by
  // bench_tables in make bench.
  constexpr int n = 200000;
  std::string text;
  for (int i = 1; i <= n; ++i) text += "size " + std::to_string(i) + "\n";
  write_file(dir.file("many.kwd"), text);
  // Line i gives SIZE the value i.
  ASSERT_TRUE(kc::open_then_parse(object, dir.file("many.kwd")));
  EXPECT_EQ(kc::get_num_value(object, "size"), n);
  // Fetching the last value by its number reaches value 200000.
  EXPECT_EQ(kc::get_one_keyword_value(object, "size", n).value.chars, std::to_string(n));
  std::vector<std::int32_t> all;
  kc::assign(all, kc::get_keyword_value(object, "size"));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  // Values follow the 1-based line numbers, so index 12344 holds 12345.
  EXPECT_EQ(all[12344], 12345);
}

}  // namespace
