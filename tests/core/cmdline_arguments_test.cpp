/*
 * Exercises cmdline_arguments, whose state is one process-wide argument object.
 * runtime::set_command_arguments supplies the words. process_options then splits them once into
 * declared options (each with or without a value after "="), undeclared bad names and positional
 * arguments, and the queries read that split. Option names on the command line match regardless of
 * case and of one or two leading dashes, while values keep their text exactly. run_in_process
 * captures stdout, stderr and any stop status, and the processed state stays visible to the
 * queries made after it.
 */
#include "core/cmdline_arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/program.hpp"
#include "support/support.hpp"

namespace {

namespace ca = cmdline_arguments;
using iso_varying_string::varying_string;

std::vector<varying_string> names(std::initializer_list<std::string_view> list) {
  std::vector<varying_string> out;
  for (auto n : list) out.emplace_back(n);
  return out;
}

// Turns the results back into std::string so gtest can compare whole vectors and print readable
// differences.
std::vector<std::string> texts(const std::vector<varying_string>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.chars);
  return out;
}

class CommandLine : public ::testing::Test {
 protected:
  // Each test starts from an unprocessed object, because process_options refuses to split a second
  // time and would otherwise keep an earlier test's result.
  void SetUp() override { ca::reset_argument_object(); }
  void TearDown() override {
    ca::reset_argument_object();
    // Clears the runtime's argument list so that a later test which sets none sees no words.
    runtime::set_command_arguments({});
  }

  // Both steps are needed: processing reads the list set here, and an object already processed
  // would keep its earlier split.
  static void given(std::vector<std::string> args) {
    ca::reset_argument_object();
    runtime::set_command_arguments(std::move(args));
  }
};

// "abc" checks that a single-dash word is read as one option name, not as a group of letters.
const std::vector<varying_string> declared = names({"help", "quiet", "rsd", "abc", "out"});

struct parse_case {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> options;  // name -> value, none without "="
  // Undeclared names are expected lower-cased with up to two leading dashes removed, so "--Zap=3"
  // gives "zap", "---x" gives "-x" and "-" gives the empty string.
  std::vector<std::string> bad;
  std::vector<std::string> positional;
};

TEST_F(CommandLine, OptionSyntax) {
  using opt = std::optional<std::string>;
  // A lone "--" ends option parsing, and everything after it is positional, even a second "--" or
  // "-help". Any word not starting with a dash ends parsing too, the empty word included. Words
  // are trimmed of blanks on both sides, except that an option's leading blanks end up after its
  // value. A value is never taken from the next word, and a repeated undeclared name is reported
  // each time.
  const std::vector<parse_case> cases = {
      {{"-help"}, {{"help", std::nullopt}}, {}, {}},
      {{"--HELP"}, {{"help", std::nullopt}}, {}, {}},
      {{"--Help", "file"}, {{"help", std::nullopt}}, {}, {"file"}},
      {{"--rsd=0.5", "a.mol2", "b.mol2"}, {{"rsd", opt("0.5")}}, {}, {"a.mol2", "b.mol2"}},
      {{"--rsd="}, {{"rsd", opt("")}}, {}, {}},
      {{"-rsd=a=b"}, {{"rsd", opt("a=b")}}, {}, {}},
      {{"--out=File.TXT"}, {{"out", opt("File.TXT")}}, {}, {}},  // values keep their case
      {{"-abc"}, {{"abc", std::nullopt}}, {}, {}},                // one option, not three
      {{"--", "-x"}, {}, {}, {"-x"}},
      {{"-quiet", "--", "--", "-help"}, {{"quiet", std::nullopt}}, {}, {"--", "-help"}},
      {{"a", "-x"}, {}, {}, {"a", "-x"}},
      {{"", "-x"}, {}, {}, {"", "-x"}},
      {{"   ", "-x"}, {}, {}, {"", "-x"}},
      {{"  --quiet", "x   "}, {{"quiet", std::nullopt}}, {}, {"x"}},
      {{"  --rsd=5"}, {{"rsd", opt("5  ")}}, {}, {}},  // leading blanks move behind the value
      {{"--rsd", "0.5"}, {{"rsd", std::nullopt}}, {}, {"0.5"}},
      {{"-5", "-", "---x", "--Zap=3", "-help"}, {{"help", std::nullopt}}, {"5", "", "-x", "zap"}, {}},
      {{"-zap", "-zap"}, {}, {"zap", "zap"}, {}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // The bracketed argument list names the failing case in SCOPED_TRACE, with empty and blank
    // words still visible.
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    given(c.args);
    // The count starts at -1, so the later check proves process_options wrote it even when it is
    // zero.
    std::int32_t nbad = -1;
    auto out = test_support::run_in_process([&] { ca::process_options(declared, &nbad); });
    ASSERT_FALSE(out.stop_status);
    EXPECT_EQ(out.err, "");
    // Every declared name is queried, so an option the case does not give must read as absent with
    // an empty value.
    for (std::string_view name : {"help", "quiet", "rsd", "abc", "out"}) {
      auto it = c.options.find(std::string(name));
      bool given_option = it != c.options.end();
      EXPECT_EQ(ca::option_exists(name), given_option) << name;
      EXPECT_EQ(ca::option_has_value(name), given_option && it->second.has_value()) << name;
      // An option without "=" reads as the empty string, just like an absent one, so only
      // option_has_value tells "--rsd" apart from "--rsd=".
      EXPECT_EQ(ca::get_option_value(name).chars, given_option && it->second ? *it->second : "") << name;
    }
    // The count written through the pointer, return_num_bad_options and the length of the bad list
    // must all agree.
    EXPECT_EQ(nbad, static_cast<std::int32_t>(c.bad.size()));
    EXPECT_EQ(ca::return_num_bad_options(), nbad);
    EXPECT_EQ(texts(ca::return_bad_options()), c.bad);
    EXPECT_EQ(texts(ca::return_all_arguments()), c.positional);
    // After processing, the argument count covers positional words only; for example,
    // {"--rsd=0.5", "a.mol2", "b.mol2"} counts 2.
    EXPECT_EQ(ca::narguments_in_this_object(), static_cast<std::int32_t>(c.positional.size()));
  }
}

// Declared names are lower-cased and trimmed, so "Help  " accepts "-HELP", but queries compare the
// name as passed: only the lower-case, unpadded spelling finds it.
TEST_F(CommandLine, QueriesMatchTheNameExactlyAsPassed) {
  given({"-HELP", "--rsd=1"});
  ca::process_options(names({"Help  ", "RSD"}));
  EXPECT_TRUE(ca::option_exists("help"));
  EXPECT_FALSE(ca::option_exists("HELP"));
  EXPECT_FALSE(ca::option_exists("help "));
  EXPECT_EQ(ca::get_option_value("rsd").chars, "1");
  EXPECT_EQ(ca::get_option_value("RSD").chars, "");
}

// Before processing, no word counts as an option, yet the argument count includes every word,
// options too.
TEST_F(CommandLine, BeforeProcessingNoOptionIsGiven) {
  given({"--help=1", "file"});
  EXPECT_FALSE(ca::option_exists("help"));
  EXPECT_FALSE(ca::option_has_value("help"));
  EXPECT_EQ(ca::get_option_value("help").chars, "");
  EXPECT_EQ(ca::return_num_bad_options(), 0);
  // The positional queries see every argument until options are processed.
  EXPECT_EQ(ca::narguments_in_this_object(), 2);
  // Of the queries here, asking for the bad list is the one that prints an error and stops.
  auto out = test_support::run_in_process([] { ca::return_bad_options(); });
  EXPECT_EQ(out.err,
            " CMDLINE_ARGUMENTS :: Error! Cannot access bad argument list without processing options first!\n");
  EXPECT_EQ(out.stop_status, runtime::exit_error);
}

// A name given twice is fatal, with or without values and in any case. The "value present hash"
// message appears only when both copies carry a value. Declaring two names equal after
// lower-casing and trimming fails even with no arguments.
TEST_F(CommandLine, ErrorsStopWithTheirMessages) {
  struct error_case {
    std::vector<std::string> args;
    std::vector<varying_string> declared;
    std::string err;
  };
  const std::vector<error_case> cases = {
      {{"--help", "--help"}, declared, "STOP CMDLINE_ARGUMENTS :: Error! Could not add option to hash\n"},
      {{"--rsd", "--rsd=2"}, declared, "STOP CMDLINE_ARGUMENTS :: Error! Could not add option to hash\n"},
      {{"--rsd=1", "-RSD"}, declared, "STOP CMDLINE_ARGUMENTS :: Error! Could not add option to hash\n"},
      {{"--rsd=1", "-rsd=1"}, declared,
       "STOP CMDLINE_ARGUMENTS :: Error! Could not add option to value present hash\n"},
      {{}, names({"help", "HELP "}),
       "STOP CMDLINE_ARGUMENTS :: Error! Could not add option to table of valid options\n"},
      // Without a place for the count, undeclared names end the program.
      {{"--nope", "--quiet"}, declared, " ERROR! Bad options: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    given(c.args);
    // No count pointer is passed here, so an undeclared name stops the program instead of being
    // counted.
    auto out = test_support::run_in_process([&] { ca::process_options(c.declared); });
    EXPECT_EQ(out.err, c.err);
    // Every error here goes to stderr only.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.stop_status, runtime::exit_error);
  }
}

// A second call prints its message without stopping, leaves the count untouched and keeps the
// first split, so "zap" stays undeclared even though the second call declares it.
TEST_F(CommandLine, SecondProcessingOnlyReports) {
  given({"--quiet", "--zap", "file"});
  std::int32_t nbad = -1;
  ca::process_options(declared, &nbad);
  ASSERT_EQ(nbad, 1);
  // Setting 7 proves that the second call never writes the count.
  nbad = 7;
  auto out = test_support::run_in_process([&] { ca::process_options(names({"zap"}), &nbad); });
  EXPECT_EQ(out.err, " CMDLINE_ARGUMENTS :: Error! Attempting to process options a second time -- aborted\n");
  EXPECT_FALSE(out.stop_status);
  EXPECT_EQ(nbad, 7);
  EXPECT_TRUE(ca::option_exists("quiet"));
  EXPECT_FALSE(ca::option_exists("zap"));
  EXPECT_EQ(texts(ca::return_all_arguments()), (std::vector<std::string>{"file"}));
}

// next_argument hands out positional words through a cursor that counts the words already handed
// out. Past the end it gives the empty string without moving. get_current_argument reads the
// cursor, and with a second argument sets it and returns the new value: setting 1 makes the next
// call give "two".
TEST_F(CommandLine, PositionalWalk) {
  given({"--quiet", "one", "two"});
  ca::process_options(declared);
  EXPECT_EQ(ca::narguments_in_this_object(), 2);
  std::vector<std::string> seen;
  while (ca::arguments_remaining()) seen.push_back(ca::next_argument().chars);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  // Past the last argument: the empty string, and nothing moves.
  EXPECT_EQ(ca::next_argument().chars, "");
  EXPECT_FALSE(ca::arguments_remaining());
  EXPECT_EQ(ca::get_current_argument(ca::this_argument_object), 2);
  // Every argument stays available, and the walk can be set back.
  EXPECT_EQ(texts(ca::return_all_arguments()), seen);
  EXPECT_EQ(ca::get_current_argument(ca::this_argument_object, 1), 1);
  EXPECT_EQ(ca::next_argument().chars, "two");
  EXPECT_EQ(ca::number_of_arguments(ca::this_argument_object), 2);
}

// With no words at all, the count is still written as 0 and the walk yields only the empty string.
TEST_F(CommandLine, NoArgumentsAtAll) {
  given({});
  std::int32_t nbad = -1;
  ca::process_options(declared, &nbad);
  EXPECT_EQ(nbad, 0);
  EXPECT_EQ(ca::narguments_in_this_object(), 0);
  EXPECT_FALSE(ca::arguments_remaining());
  EXPECT_EQ(ca::next_argument().chars, "");
}

TEST_F(CommandLine, ArgumentsAreKeptWhole) {
  // A 1205-character word checks that neither an option value nor a positional argument is cut at
  // any fixed length.
  std::string long_name = std::string(1200, 'n') + ".mol2";
  given({"--out=" + long_name, long_name});
  ca::process_options(declared);
  EXPECT_EQ(ca::get_option_value("out").chars, long_name);
  EXPECT_EQ(ca::next_argument().chars, long_name);
}

TEST_F(CommandLine, ManyFileNamesAfterTheOptions) {
  // Scripts pass thousands of files: more arguments than a 16-bit count
  // holds, all kept in order behind the options.
  std::vector<std::string> args;
  // 2000 undeclared options are each counted, and 100000 positional words go past the 65535 that a
  // 16-bit count holds.
  for (int i = 0; i < 2000; ++i) args.push_back("--zap" + std::to_string(i));
  for (int i = 0; i < 100000; ++i) args.push_back("f" + std::to_string(i) + ".pgm");
  given(args);
  std::int32_t nbad = 0;
  ca::process_options(declared, &nbad);
  EXPECT_EQ(nbad, 2000);
  ASSERT_EQ(ca::narguments_in_this_object(), 100000);
  EXPECT_EQ(ca::next_argument().chars, "f0.pgm");
  EXPECT_EQ(ca::return_all_arguments().back().chars, "f99999.pgm");
}

// Numeric assignments read the value text as a number, and varstring assignment keeps leading and
// trailing blanks. Fixed-length text fields are padded with blanks or cut to their length: "abc"
// into 10 characters gives "abc" plus 7 blanks, 12 letters keep their first 10, and a 4-character
// span gets "xy  ".
TEST_F(CommandLine, ScalarOptionValues) {
  std::int32_t i = 0;
  ca::assign_option_to_int(i, varying_string("42"));
  EXPECT_EQ(i, 42);
  float f = 0.0f;
  ca::assign_option_to_real(f, varying_string("1.5e1"));
  EXPECT_EQ(f, 15.0f);
  double d = 0.0;
  ca::assign_option_to_double(d, varying_string("0.1"));
  EXPECT_EQ(d, 0.1);
  varying_string v;
  ca::assign_option_to_varstring(v, varying_string(" a b "));
  EXPECT_EQ(v.chars, " a b ");

  runtime::fixed_text<10> field;
  ca::assign_option_to_string(field, varying_string("abc"));
  EXPECT_EQ(std::string(field.view()), "abc       ");
  ca::assign_option_to_string(field, varying_string("abcdefghijkl"));
  EXPECT_EQ(std::string(field.view()), "abcdefghij");
  char raw[4];
  ca::assign_option_to_string(std::span<char>(raw), varying_string("xy"));
  EXPECT_EQ(std::string(raw, 4), "xy  ");

  // A value that is no number, or an empty one, is the read failure.
  const std::vector<std::function<void()>> bad = {
      [] { std::int32_t t; ca::assign_option_to_int(t, varying_string("abc")); },
      [] { std::int32_t t; ca::assign_option_to_int(t, varying_string("1.5")); },
      [] { float t; ca::assign_option_to_real(t, varying_string("x1")); },
      [] { double t; ca::assign_option_to_double(t, varying_string("")); },
  };
  // Every failed read stops with exit_io_failure, and its message starts with "Error: ".
  for (const auto& call : bad) {
    auto out = test_support::run_in_process(call);
    EXPECT_EQ(out.stop_status, runtime::exit_io_failure);
    EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;
  }
}

// Values are split at commas, and field k is written to element k. An empty field leaves its
// element as it was, and a vector with fewer elements than fields is grown. Blanks around a number
// are accepted, as in "4, 5".
TEST_F(CommandLine, ListOptionValues) {
  std::vector<std::int32_t> ints{9, 9, 9, 9};
  ca::assign_option_to_intarray(ints, varying_string("1,,3"));
  EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 9, 3, 9}));  // an empty field leaves its element
  std::vector<std::int32_t> grown;
  ca::assign_option_to_intarray(grown, varying_string("4, 5"));
  EXPECT_EQ(grown, (std::vector<std::int32_t>{4, 5}));
  std::vector<float> reals;
  ca::assign_option_to_realarray(reals, varying_string("1.5,-2"));
  EXPECT_EQ(reals, (std::vector<float>{1.5f, -2.0f}));
  std::vector<double> doubles{0.0, 7.0};
  ca::assign_option_to_doublearray(doubles, varying_string("0.1 0.2"));  // one comma-free field: one element
  EXPECT_EQ(doubles, (std::vector<double>{0.1, 7.0}));

  std::vector<varying_string> words;
  // String lists keep a field's leading blank but drop its trailing one ("b " becomes " b"), and
  // an empty value gives one empty element.
  ca::assign_option_to_vstring_array(words, varying_string("a, b ,c"));
  EXPECT_EQ(texts(words), (std::vector<std::string>{"a", " b", "c"}));
  std::vector<varying_string> one;
  ca::assign_option_to_vstring_array(one, varying_string(""));
  EXPECT_EQ(texts(one), (std::vector<std::string>{""}));

  // A trailing comma ("5,") fails, unlike an empty field between commas, and an entirely empty
  // value fails for numbers.
  const std::vector<std::function<void()>> bad = {
      [] { std::vector<std::int32_t> t; ca::assign_option_to_intarray(t, varying_string("1,x")); },
      [] { std::vector<std::int32_t> t; ca::assign_option_to_intarray(t, varying_string("5,")); },
      [] { std::vector<float> t; ca::assign_option_to_realarray(t, varying_string("abc")); },
      [] { std::vector<double> t; ca::assign_option_to_doublearray(t, varying_string("")); },
  };
  for (const auto& call : bad) {
    auto out = test_support::run_in_process(call);
    EXPECT_EQ(out.stop_status, runtime::exit_io_failure);
  }
}

}  // namespace
