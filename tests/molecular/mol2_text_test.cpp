// Reading MOL2 text into a molecule and writing the system's layout: the
// reader's rules on fixture files, the faults it refuses, the writer's
// exact bytes and the round trip.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "molecular/mol2_class.hpp"
#include "runtime/units.hpp"
#include "support/support.hpp"

namespace {

using mol2_class::mol2_object;
using test_support::outcome;
using test_support::run_in_process;

// Joins the directory held in the SUITE_TEST_FIXTURES macro with the mol2 fixture folder, so every
// fixture name here resolves against that one root.
std::string fixture(const std::string& name) { return std::string(SUITE_TEST_FIXTURES) + "/fixtures/mol2/" + name; }

// Reads the file through assign_from_filename inside run_in_process, then checks that nothing
// reached standard error and no stop status was set. EXPECT_ checks do not abort, so a refused
// file is reported with its path and the molecule read so far is still returned.
mol2_object read_ok(const std::string& path) {
  mol2_object m;
  const outcome o = run_in_process([&] { mol2_class::assign_from_filename(m, path); });
  EXPECT_EQ(o.err, "") << path;
  EXPECT_FALSE(o.stop_status) << path;
  return m;
}

// A MOL2 text in a file of its own.
struct text_file {
  // dir is declared before path, and members are built in declaration order, so the temporary
  // directory already exists when path's initializer asks it for a file name.
  test_support::temp_dir dir;
  std::string path;
  explicit text_file(const std::string& text) : path(dir.file("m.mol2")) { test_support::write_file(path, text); }
};

// The temporary text_file lives until the end of the full expression, so its file is still there
// while read_ok reads it.
mol2_object read_text(const std::string& text) { return read_ok(text_file(text).path); }

// Returns only what print_mol2_to_stdout sent to standard output, which the tests compare byte for
// byte.
std::string written(const mol2_object& m) {
  return run_in_process([&] { mol2_class::print_mol2_to_stdout(m); }).out;
}

std::vector<std::int32_t> neighbours(const mol2_object& m, std::int32_t id) {
  // Atom ids start at 1 and connectivity is indexed from 0, so id 2 reads entry 1. The list is
  // copied into a std::vector so it compares directly with a vector literal.
  const auto& list = m.connectivity[static_cast<std::size_t>(id - 1)].neighbours;
  return {list.begin(), list.end()};
}

// A header and an ATOM record of three atoms in one residue, then `rest`.
std::string three_atoms(const std::string& rest) {
  return "@<TRIPOS>MOLECULE\nthree\n3 2 1\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n"
         "1 C1 0 0 0 C.3 1 RES1\n2 C2 1 0 0 C.3 1 RES1\n3 C3 2 0 0 C.3 1 RES1\n" +
         rest;
}

// Compares the standard-output form with the expected fixture first.
TEST(Mol2Writer, EveryRecordByteForByte) {
  const mol2_object m = read_ok(fixture("every_record.mol2"));
  const std::string expected = test_support::read_file(fixture("every_record.expected"));
  EXPECT_EQ(written(m), expected);

  test_support::temp_dir dir;
  const std::string out = dir.file("out.mol2");
  // The target is first filled with 5000 'x' bytes, so matching the expected text shows
  // open_then_print leaves none of the old content behind.
  test_support::write_file(out, std::string(5000, 'x'));
  const outcome o = run_in_process([&] { mol2_class::open_then_print(out, m); });
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test_support::read_file(out), expected);
}

TEST(Mol2Writer, WithoutCommentAndCellAndWithEmptyLists) {
  mol2_object m;
  // With zero counts, the expected text pads the name to 80 columns and prints each count in 5
  // columns. The unset type and charge texts come out as 20 blanks, the comment line is empty, and
  // all three record tags are still written.
  mol2_class::init_mol2(m, 0, 0, 0);
  mol2_class::set_name(m, "empty");
  const std::string expected = "@<TRIPOS>MOLECULE\n" + runtime::padded("empty", 80) + "\n    0    0    0\n" +
                               std::string(20, ' ') + "\n" + std::string(20, ' ') +
                               "\n\n@<TRIPOS>ATOM\n@<TRIPOS>BOND\n@<TRIPOS>SUBSTRUCTURE\n";
  EXPECT_EQ(written(m), expected);
  // An all-zero cell writes no CRYSIN record, yet a single NaN in the cell brings it out. Its
  // first length, still zero, prints as 0.00000 right-aligned in 10 columns.
  m.cell[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(written(m).find("@<TRIPOS>CRYSIN\n   0.00000"), std::string::npos);
}

TEST(Mol2Writer, UnopenableFileStops) {
  // The parent directory does not exist, so the open fails before anything is written. The message
  // repeats the path as given, and the stop status is runtime::exit_error.
  const outcome o = run_in_process([] { mol2_class::open_then_print("/nonexistent-dir/x.mol2", mol2_object{}); });
  EXPECT_EQ(o.err, " MOL2_CLASS :: Unable to open file: /nonexistent-dir/x.mol2\n");
  EXPECT_EQ(o.stop_status, runtime::exit_error);
}

// The writer lays out the fields as it finds them: counts, ids, bond ends
// and roots of 5, 6 and 7 digits are written whole, after a blank where they
// would touch what stands before them.
TEST(Mol2Writer, IdsAndCountsOfFiveSixAndSevenDigits) {
  mol2_object m;
  mol2_class::set_name(m, "wide ids");
  m.mol_type = "PROTEIN";
  m.charge_type = "NO_CHARGES";
  // The counts are printed as set, not counted. The atom table holds a million entries, but only
  // the four ids pushed onto order are written, and in that order.
  m.num_atoms = 1000000;
  m.num_bonds = 123456;
  m.num_substructures = 12345;
  m.atoms.resize(1000000);
  const std::pair<std::int32_t, const char*> named[] = {{1, "C1"}, {12345, "N1"}, {123456, "CA"}, {1000000, "O"}};
  for (const auto& [id, name] : named) {
    mol2_class::mol2_atom& a = m.atoms[static_cast<std::size_t>(id - 1)];
    a.name = name;
    a.type = "C.3";
    a.x = 1.5f;
    // Atom 123456 names residue 12345, which lies outside the three residues defined, so its line
    // ends in a blank residue name. The other atoms point at residues 1, 2 and 3.
    a.subst = id == 1 ? 1 : (id == 12345 ? 2 : (id == 123456 ? 12345 : 3));
    m.order.push_back(id);
  }
  // Bond code 5 is written as ar with nothing after it, while codes 1 and 2 are written as a digit
  // followed by a blank, as the expected BOND lines show.
  m.bonds = {{1, 12345, 1}, {12345, 123456, 5}, {123456, 1000000, 2}};
  m.substructures = {{"RES1", 1, 1}, {"LONGNM", 12345, 123455}, {"R3", 1000000, 1000000}};
  m.cell = {100000.0f, 20.0f, 12345.5f, 90.0f, 90.0f, 120.0f};
  m.space_group = 230;
  m.setting = 1000;
  // A 5-digit id at the start of a line fills its field. 123456 and 1000000 overflow it and push
  // the rest of their line right by one and two columns. In SUBSTRUCTURE a blank is added after
  // LONGNM but not after R3, which is already padded with blanks. In CRYSIN, 100000.00000
  // overflows its 10 columns.
  const std::string expected =
      "@<TRIPOS>MOLECULE\n" + runtime::padded("wide ids", 80) +
      "\n"
      "1000000 123456 12345\n"
      "PROTEIN             \n"
      "NO_CHARGES          \n"
      "\n"
      "@<TRIPOS>ATOM\n"
      "    1 C1        1.500000    0.000000    0.000000  C.3      1  RES1  \n"
      "12345 N1        1.500000    0.000000    0.000000  C.3      2  LONGNM\n"
      "123456 CA        1.500000    0.000000    0.000000  C.3   12345        \n"
      "1000000 O         1.500000    0.000000    0.000000  C.3      3  R3    \n"
      "@<TRIPOS>BOND\n"
      "    1    1 12345    1 \n"
      "    2 12345 123456    ar\n"
      "    3 123456 1000000    2 \n"
      "@<TRIPOS>SUBSTRUCTURE\n"
      "    1  RES1      1\n"
      "    2  LONGNM 12345\n"
      "    3  R3    1000000\n"
      "@<TRIPOS>CRYSIN\n"
      "100000.00000  20.00000 12345.50000  90.00000  90.00000 120.00000  230 1000\n";
  EXPECT_EQ(written(m), expected);
}

// Coordinates that fit, fill and overflow their 12 columns, names that fill
// their 6, and residue ids of 4, 5 and 7 digits in a field of 4.
struct atom_line {
  const char* name;
  float x, y, z;
  const char* type;
  std::int32_t subst;
  // The exact atom line, without its line feed, that the writer must produce for this row as atom
  // id 1 to 4.
  const char* line;
};
// The first row fits its 12-column fields; float rounding prints -999.999f as -999.999023. Later
// rows fill or overflow those fields, and a blank is inserted only where a coordinate would run
// into the name or the coordinate before it. Residue ids 1000, 10000 and 1000000 name no defined
// residue, so each is followed by a blank name.
const atom_line wide_atom_lines[] = {
    {"C1", 1.5f, -999.999f, 9999.999f, "C.3", 1,
     "    1 C1        1.500000 -999.999023 9999.999023  C.3      1  RES1  "},
    {"CA1234", -1000.0f, 10000.0f, -99999.5f, "C.ar", 1000,
     "    2 CA1234 -1000.000000 10000.000000 -99999.500000  C.ar  1000        "},
    {"N", 999999.0f, -99999.0f, 12345.678f, "N.pl3", 10000,
     "    3 N     999999.000000 -99999.000000 12345.677734  N.pl3 10000        "},
    {"O12345", -99999.5f, 999999.0f, -1000.25f, "O.2", 1000000,
     "    4 O12345 -99999.500000 999999.000000 -1000.250000  O.2   1000000        "},
};

// The molecule of those atom lines, in one residue of its own for the
// first; the others name residues by id only.
mol2_object wide_atoms() {
  mol2_object m;
  // init_mol2 sizes the tables for 4 atoms, 3 bonds and 1 residue, so the indexed writes below
  // into atoms, order and substructures have room.
  mol2_class::init_mol2(m, 4, 3, 1);
  mol2_class::set_name(m, "wide atoms");
  m.mol_type = "SMALL";
  m.charge_type = "NO_CHARGES";
  for (std::int32_t id = 1; id <= 4; ++id) {
    const atom_line& c = wide_atom_lines[id - 1];
    // The brace list fills x, y, z, name, type and subst in that order from the table row.
    m.atoms[static_cast<std::size_t>(id - 1)] = {c.x, c.y, c.z, c.name, c.type, c.subst};
    m.order[static_cast<std::size_t>(id - 1)] = id;
  }
  m.bonds = {{1, 2, 1}, {2, 3, 1}, {3, 4, 2}};
  m.substructures[0] = {"RES1", 1, 1};
  return m;
}

TEST(Mol2RoundTrip, WideAtomLinesReadBackEqual) {
  const mol2_object m = wide_atoms();
  test_support::temp_dir dir;
  const std::string file = dir.file("wide.mol2");
  run_in_process([&] { mol2_class::open_then_print(file, m); });
  const std::string text = test_support::read_file(file);
  // Each expected atom line must appear whole between two line feeds in the written file.
  for (const atom_line& c : wide_atom_lines) {
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
  }
  // Reading the file back must give an equal molecule, and writing that molecule again must give
  // the same bytes, so overflowing fields survive the reader.
  const mol2_object back = read_ok(file);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(back, m));
  EXPECT_EQ(written(back), text);
}

// The largest single-precision coordinates are finite: written out in
// plain digits, they read back as themselves.
TEST(Mol2RoundTrip, LargestCoordinatesReadBackEqual) {
  mol2_object m;
  mol2_class::init_mol2(m, 1, 0, 1);
  mol2_class::set_name(m, "far out");
  // FLT_MAX is finite, so the writer prints all its integer digits with six decimals. The reader
  // must parse that text back to the same float rather than refuse it as out of range.
  const float largest = std::numeric_limits<float>::max();
  m.atoms[0] = {largest, -largest, 0.5f, "C1", "C.3", 1};
  m.order[0] = 1;
  m.substructures[0] = {"RES1", 1, 1};
  const text_file file(written(m));
  EXPECT_NE(test_support::read_file(file.path).find(" 340282346638528859811704183484516925440.000000 "),
            std::string::npos);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(read_ok(file.path), m));
}

// Open Babel, a real client of these files, reads the same atoms at the
// same places in the same residues.
TEST(Mol2RoundTrip, OpenBabelReadsWideAtomLines) {
  SUITE_PEER_TOOL(obabel, "obabel");
  test_support::temp_dir dir;
  const std::string file = dir.file("wide.mol2");
  run_in_process([&] { mol2_class::open_then_print(file, wide_atoms()); });
  // Converts the written file from MOL2 to MOL2 with obabel, so its output lists the atoms as that
  // tool understood them.
  const test_support::program_result r = test_support::run_command(obabel, {"-imol2", file, "-omol2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "1 molecule converted\n");
  const std::string::size_type atoms = r.out.find("@<TRIPOS>ATOM\n");
  ASSERT_NE(atoms, std::string::npos) << r.out;
  // Skipping the 14 characters of "@<TRIPOS>ATOM\n" leaves the stream at obabel's first atom line.
  std::istringstream lines(r.out.substr(atoms + 14));
  for (const atom_line& c : wide_atom_lines) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream items(line);
    std::string id, name, type;
    double x = 0, y = 0, z = 0;
    std::int32_t subst = 0;
    // Items are read by whitespace, so obabel's own column layout does not matter. Only the name,
    // the coordinates within 1e-4, the type and the residue id are compared; the residue name is
    // not.
    items >> id >> name >> x >> y >> z >> type >> subst;
    EXPECT_EQ(name, c.name) << line;
    EXPECT_NEAR(x, c.x, 1e-4) << line;
    EXPECT_NEAR(y, c.y, 1e-4) << line;
    EXPECT_NEAR(z, c.z, 1e-4) << line;
    EXPECT_EQ(type, c.type) << line;
    EXPECT_EQ(subst, c.subst) << line;
  }
}

TEST(Mol2Reader, EveryRecord) {
  const mol2_object m = read_ok(fixture("every_record.mol2"));
  EXPECT_EQ(mol2_class::get_name(m), "glycine fragment");
  EXPECT_EQ(mol2_class::get_comment(m), "built by hand");
  EXPECT_EQ(m.mol_type, "SMALL");
  EXPECT_EQ(m.charge_type, "GASTEIGER");
  // order holds ids in file order, here 2, 1, 3, 4, while atoms is indexed by id minus one. So
  // atoms[0] is atom 1, wherever it stood in the file.
  EXPECT_EQ(m.order, (std::vector<std::int32_t>{2, 1, 3, 4}));
  EXPECT_EQ(m.atoms[0].name, "N");
  EXPECT_EQ(m.atoms[0].type, "N.am");
  EXPECT_EQ(m.atoms[1].x, 1.5f);
  EXPECT_EQ(m.atoms[1].z, -0.125f);
  EXPECT_EQ(m.atoms[3].x, -12.345678f);
  EXPECT_EQ(m.atoms[3].subst, 2);
  ASSERT_EQ(m.bonds.size(), 3u);
  EXPECT_EQ(m.bonds[1].code, 4);
  EXPECT_EQ(m.bonds[2].code, 2);
  // Neighbour lists are built from the BOND record and come out sorted: atom 2 lists 1 then 3.
  EXPECT_EQ(neighbours(m, 2), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(neighbours(m, 4), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(m.substructures[1].name, "GLY2");
  EXPECT_EQ(m.substructures[1].root, 3);
  EXPECT_EQ(m.substructures[1].last, 4);
  EXPECT_EQ(m.cell, (std::array<float, 6>{10, 11, 12.5f, 90, 95.5f, 120}));
  EXPECT_EQ(m.space_group, 4);
  EXPECT_EQ(m.setting, 1);
  // get_order for residue 1 yields its ids in file order, 2 then 1, not sorted.
  EXPECT_EQ(mol2_class::get_order(m, 1), (std::vector<std::int32_t>{2, 1}));
}

TEST(Mol2Reader, ResiduesWithoutTheirRecordTakeTheirRangesFromTheAtoms) {
  // With no SUBSTRUCTURE record, residues are built from the atoms' residue ids. Residue 1 spans
  // atoms 1 to 2, and residue 2 spans atoms 3 to 5 with a blank name, so get_num_atoms gives 3.
  const mol2_object m = read_ok(fixture("no_substructure_block.mol2"));
  ASSERT_EQ(m.substructures.size(), 2u);
  EXPECT_EQ(m.substructures[0].root, 1);
  EXPECT_EQ(m.substructures[0].last, 2);
  EXPECT_EQ(m.substructures[1].root, 3);
  EXPECT_EQ(m.substructures[1].last, 5);
  EXPECT_TRUE(m.substructures[1].name.is_blank());
  EXPECT_EQ(mol2_class::get_num_atoms(m, 2), 3);
  EXPECT_EQ(mol2_class::get_coords(m, 2), (point_set::points{{5, 0, 0}, {6, 0, 0}, {7, 0.5f, 0}}));
  // No CRYSIN record: no cell, and none written.
  EXPECT_EQ(m.cell, (std::array<float, 6>{}));
  const std::string out = written(m);
  EXPECT_EQ(out.find("CRYSIN"), std::string::npos);
  EXPECT_NE(out.find("    5 C3        7.000000    0.500000    0.000000  C.3      2        \n"), std::string::npos);
  // A blank residue name is written as blanks in the ATOM lines and as six blanks between the id
  // and the root in the SUBSTRUCTURE lines.
  EXPECT_NE(out.find("@<TRIPOS>SUBSTRUCTURE\n    1            1\n    2            3\n"), std::string::npos);
}

TEST(Mol2Reader, NamesWithoutLettersAreTheWholeField) {
  const mol2_object m = read_ok(fixture("names_without_letters.mol2"));
  // Labels such as 17 and 1-2, which hold no letter, are kept as the whole item.
  EXPECT_EQ(mol2_class::get_all_atom_labels(m), (std::vector<runtime::fixed_text<6>>{"17", "HB", "1-2"}));
  EXPECT_EQ(mol2_class::get_all_atom_types(m), (std::vector<runtime::fixed_text<6>>{"C.3", "H", "Du"}));
  EXPECT_EQ(mol2_class::get_all_coords(m), (point_set::points{{0.5f, 1.5f, 2.5f}, {1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(m.substructures[0].name, "<0>");
  EXPECT_EQ(m.substructures[0].root, 1);
}

TEST(Mol2Reader, StarsFollowedByAnEmptyCommentKeepTheAtoms) {
  // The empty comment line after the stars must not swallow the ATOM record: both atoms and the
  // bond are still read, and the comment stays blank.
  const mol2_object m = read_ok(fixture("empty_comment.mol2"));
  EXPECT_EQ(m.atoms.size(), 2u);
  EXPECT_EQ(m.atoms[1].x, 1.5f);
  EXPECT_TRUE(m.comment.is_blank());
  EXPECT_EQ(m.bonds.size(), 1u);
}

TEST(Mol2Reader, ItemsPastColumnEightyAreReadWhole) {
  const mol2_object m = read_ok(fixture("long_atom_line.mol2"));
  ASSERT_EQ(m.atoms.size(), 1u);
  EXPECT_EQ(m.atoms[0].x, 123.456f);
  EXPECT_EQ(m.atoms[0].y, -7.5f);
  EXPECT_EQ(m.atoms[0].z, 0.25f);
  EXPECT_EQ(m.atoms[0].type, "C.ar");
  EXPECT_EQ(m.atoms[0].subst, 1);
}

TEST(Mol2Reader, CommentsBlankLinesAndOtherRecordsArePassedOver) {
  const mol2_object m = read_ok(fixture("comments_and_blanks.mol2"));
  EXPECT_EQ(mol2_class::get_name(m), "commented molecule");
  EXPECT_TRUE(m.comment.is_blank());
  EXPECT_EQ(m.charge_type, "USER_CHARGES");
  EXPECT_EQ(mol2_class::get_all_atom_labels(m), (std::vector<runtime::fixed_text<6>>{"C1", "O1", "H1"}));
  EXPECT_EQ(m.atoms[2].x, -0.5f);
  ASSERT_EQ(m.bonds.size(), 2u);
  EXPECT_EQ(m.bonds[0].code, 2);
  EXPECT_EQ(m.bonds[1].origin, 3);
  EXPECT_EQ(neighbours(m, 1), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(m.substructures[0].name, "RES1");

  // The same file with carriage returns before every line feed.
  std::string crlf;
  for (char c : test_support::read_file(fixture("comments_and_blanks.mol2"))) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The carriage-return copy must read as the same molecule. mol_type is checked on its own to be
  // exactly SMALL, with no carriage return kept at its end.
  const mol2_object same = read_text(crlf);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(same, m));
  EXPECT_EQ(same.mol_type, "SMALL");
}

TEST(Mol2Reader, ASecondMoleculeStartsOverButKeepsTheCell) {
  // A second MOLECULE record replaces the name, type, atoms, bonds and residues. Yet the comment
  // still reads first comment, and the cell, space group and setting are kept.
  const mol2_object m = read_ok(fixture("two_molecules.mol2"));
  EXPECT_EQ(mol2_class::get_name(m), "second");
  EXPECT_EQ(mol2_class::get_comment(m), "first comment");
  EXPECT_EQ(m.mol_type, "PROTEIN");
  ASSERT_EQ(m.atoms.size(), 1u);
  EXPECT_EQ(m.atoms[0].name, "B1");
  EXPECT_TRUE(m.bonds.empty());
  EXPECT_EQ(m.substructures[0].name, "R2");
  EXPECT_EQ(m.cell, (std::array<float, 6>{5, 6, 7, 90, 90, 90}));
  EXPECT_EQ(m.space_group, 1);
  EXPECT_EQ(m.setting, 2);
}

TEST(Mol2Reader, HeaderVariants) {
  const std::string counts = "@<TRIPOS>MOLECULE\nm\n1 0 0\nSMALL\nNO_CHARGES\n";
  const std::string atom = "@<TRIPOS>ATOM\n1 C1 1 2 3 C.3 1\n";
  // After the charge line, a line that is not stars means no comment follows. Exactly four stars,
  // even with trailing blanks, introduce a comment whose leading blanks are stripped; five stars
  // do not.
  EXPECT_TRUE(read_text(counts + "SYSTEM\nfrom sketch\n" + atom).comment.is_blank());
  EXPECT_EQ(mol2_class::get_comment(read_text(counts + "****\n  from sketch\n" + atom)), "from sketch");
  EXPECT_EQ(mol2_class::get_comment(read_text(counts + "****   \nfrom sketch\n" + atom)), "from sketch");
  EXPECT_TRUE(read_text(counts + "*****\nfrom sketch\n" + atom).comment.is_blank());
  // A record tag where a header line should be ends the header there.
  const mol2_object short_header = read_text("@<TRIPOS>MOLECULE\nm\n1 0 0\nSMALL\n" + atom);
  EXPECT_EQ(short_header.atoms.size(), 1u);
  EXPECT_TRUE(short_header.charge_type.is_blank());
  // A header that stops after its counts line still leaves the ATOM record readable.
  EXPECT_EQ(read_text("@<TRIPOS>MOLECULE\nm\n1 0 0\n" + atom).atoms[0].z, 3.0f);
  // A file ending after the charge line, and after the stars.
  EXPECT_EQ(read_text("@<TRIPOS>MOLECULE\nm\n0 0 0\nSMALL\nNO_CHARGES\n").charge_type, "NO_CHARGES");
  EXPECT_TRUE(read_text("@<TRIPOS>MOLECULE\nm\n0 0 0\nSMALL\nNO_CHARGES\n****\n").comment.is_blank());
  // Long texts keep their widths.
  const mol2_object wide = read_text("@<TRIPOS>MOLECULE\n" + std::string(90, 'n') + "\n0 0 0\n" +
                                     std::string(25, 't') + " more\nNO_CHARGES\n");
  EXPECT_EQ(mol2_class::get_name(wide), std::string(80, 'n'));
  EXPECT_EQ(wide.mol_type, std::string(20, 't'));
}

TEST(Mol2Reader, BondTypesAndSortedNeighbours) {
  // Lowercase ar reads as code 5 and uppercase AR as code 7. Atom 1's neighbours come out sorted
  // as 2, 3, though it is bonded to 3 first, and code 7 is written back as un.
  const mol2_object m = read_text(three_atoms("@<TRIPOS>BOND\n1 1 3 ar\n2 1 2 AR\n"));
  EXPECT_EQ(m.bonds[0].code, 5);
  EXPECT_EQ(m.bonds[1].code, 7);
  EXPECT_EQ(neighbours(m, 1), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(neighbours(m, 3), (std::vector<std::int32_t>{1}));
  EXPECT_NE(written(m).find("    2    1    2    un\n"), std::string::npos);
}

TEST(Mol2Reader, AtomsOfAnUncountedResidueAreKept) {
  // The residue id 4 lies outside 1..1: the atom keeps it, and the writer
  // gives it a blank residue name.
  const mol2_object m = read_text(
      "@<TRIPOS>MOLECULE\nm\n2 0 1\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3 1 A\n2 C2 0 0 0 C.3 4 B\n"
      "@<TRIPOS>SUBSTRUCTURE\n1 A 1\n");
  EXPECT_EQ(m.atoms[1].subst, 4);
  // Residue 1 still ends at atom 1; the atom with residue id 4 does not widen any range.
  EXPECT_EQ(m.substructures[0].last, 1);
  EXPECT_NE(written(m).find("  C.3      4        \n"), std::string::npos);
}

TEST(Mol2Reader, BlocksBeforeTheMoleculeTakeNoLines) {
  // Record tags before any MOLECULE record read no lines. So the bond to the missing atom 2 is not
  // refused, nothing is counted, and an empty file gives the same result.
  const mol2_object m = read_text("@<TRIPOS>ATOM\n@<TRIPOS>BOND\n1 1 2 1\n@<TRIPOS>SUBSTRUCTURE\n1 X 1\n");
  EXPECT_EQ(m.num_atoms, 0);
  EXPECT_TRUE(m.atoms.empty());
  EXPECT_EQ(read_text("").num_atoms, 0);
}

// The name is the first line after the MOLECULE tag that is neither blank
// nor a comment, so a molecule has a blank name exactly when its file holds
// no MOLECULE record (echomodel refuses such a file).  A molecule without
// atoms, bonds or residues reads back from its written form as itself.
TEST(Mol2Reader, ANameComesWithEveryMoleculeRecord) {
  const mol2_object late =
      read_text("@<TRIPOS>MOLECULE\n\n     \n# no name here\n  named late\n0 0 0\nSMALL\nNO_CHARGES\n");
  EXPECT_EQ(mol2_class::get_name(late), "named late");
  EXPECT_EQ(late.num_atoms, 0);
  const text_file again(written(late));
  const mol2_object back = read_ok(again.path);
  EXPECT_TRUE(mol2_class::mol2_eq_mol2(back, late));
  EXPECT_EQ(written(back), written(late));
  // None of these texts holds a MOLECULE record: one is empty, one holds only a comment and atoms,
  // and one only a cell. Each reads with a blank name.
  for (const char* text : {"", "# only a comment\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3 1\n",
                           "@<TRIPOS>CRYSIN\n10 10 10 90 90 90 1 1\n"}) {
    EXPECT_TRUE(read_text(text).name.is_blank()) << text;
  }
}

// Files the reader refuses: (text, expected standard error with @ for the
// file's name, exit status).
struct refusal {
  std::string text;
  std::string err;
  int status;
};

std::string with_name(std::string err, const std::string& path) {
  // Only the first @ is replaced, and a message without one is returned unchanged.
  std::size_t at = err.find('@');
  if (at != std::string::npos) err.replace(at, 1, path);
  return err;
}

TEST(Mol2Reader, FaultsAreRefused) {
  const std::string head = "@<TRIPOS>MOLECULE\nm\n3 1 1\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n";
  const std::string atoms12 = "1 C1 0 0 0 C.3 1 R\n2 C2 0 0 0 C.3 1 R\n";
  // A repeated id inside one ATOM record is reported without a line, and across a second ATOM
  // record with the repeat's line. A count of 2000000000 atoms against one atom line is refused as
  // the file ending inside the ATOM record. The comma row shows commas separating coordinates.
  const std::vector<refusal> rows = {
      {head + atoms12 + "7 C7 0 0 0 C.3 1 R\n",
       " MOL2_CLASS :: file \"@\", line 9: atom id 7 is outside 1 to 3\n", 1},
      {head + "0 C0 0 0 0 C.3 1 R\n", " MOL2_CLASS :: file \"@\", line 7: atom id 0 is outside 1 to 3\n", 1},
      {head + atoms12 + "# a comment\n1 C3 0 0 0 C.3 1 R\n",
       " MOL2_CLASS :: file \"@\": atom id 1 is listed twice in the ATOM record\n", 1},
      {head + atoms12 + "3 C3 0 0 0 C.3 1 R\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3 1 R\n",
       " MOL2_CLASS :: file \"@\", line 11: atom id 1 is listed twice\n", 1},
      {head + atoms12 + "3 C3 0 0 0 C.3 1 R\n@<TRIPOS>BOND\n1 1 4 1\n",
       " MOL2_CLASS :: file \"@\", line 11: bond end 4 is outside 1 to 3\n", 1},
      {head + atoms12 + "3 C3 0 0 0 C.3 1 R\n@<TRIPOS>BOND\n1 1 2 1\n@<TRIPOS>SUBSTRUCTURE\n2 R 1\n",
       " MOL2_CLASS :: file \"@\", line 13: substructure id 2 is outside 1 to 1\n", 1},
      {"@<TRIPOS>MOLECULE\nm\n3 0 0\nSMALL\nNO_CHARGES\n",
       " MOL2_CLASS :: file \"@\": no ATOM record lists the 3 atoms counted\n", 1},
      {head + atoms12 + "3 C3 0 0 0 C.3 1 R\n", " MOL2_CLASS :: file \"@\": no BOND record lists the 1 bonds counted\n",
       1},
      {"@<TRIPOS>MOLECULE\nm\n2000000000 0 0\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3 1\n",
       "Error: file \"@\", line 7: the file ends inside the ATOM record\n", 2},
      {"@<TRIPOS>MOLECULE\nm\n0 0 2000000000\nSMALL\nNO_CHARGES\n",
       " MOL2_CLASS :: file \"@\": the substructure count 2000000000 exceeds the atom count and the lines of the "
       "file\n",
       1},
      {"@<TRIPOS>MOLECULE\nm\n1 -1 0\n", " MOL2_CLASS :: file \"@\", line 3: the counts line holds a negative count\n",
       1},
      {"@<TRIPOS>MOLECULE\nm\n", "Error: file \"@\", line 2: the file ends inside the MOLECULE record\n", 2},
      {"@<TRIPOS>MOLECULE\nm\n3 1\n",
       "Error: file \"@\", line 3: cannot read item 3 (an item) from \"3 1\": the text ends before it\n", 2},
      {head + "1 C1 0 0 C.3 1 R\n",
       "Error: file \"@\", line 7: cannot read item 3 (a number) \"C.3\" from \"1 C1 0 0 C.3 1 R\": it is not a "
       "number\n",
       2},
      // A coordinate beyond the single-precision range, or written as a NaN
      // or an infinity, would be written back as a word.
      {head + "1 C1 350000000000000000000000000000000000000.0 0 0 C.3 1 R\n",
       "Error: file \"@\", line 7: the coordinate \"350000000000000000000000000000000000000.0\" of atom 1 is not a "
       "finite single-precision number\n",
       2},
      {head + atoms12 + "3 C3 0 nan 0 C.3 1 R\n",
       "Error: file \"@\", line 9: the coordinate \"nan\" of atom 3 is not a finite single-precision number\n", 2},
      {head + "2 C2 0,0,inf C.3 1 R\n",
       "Error: file \"@\", line 7: the coordinate \"inf\" of atom 2 is not a finite single-precision number\n", 2},
      {head + "1 C1 -Infinity 0 0 C.3 1 R\n",
       "Error: file \"@\", line 7: the coordinate \"-Infinity\" of atom 1 is not a finite single-precision number\n",
       2},
      {head + "1 C1 0 0 0 C.3\n",
       "Error: file \"@\", line 7: cannot read item 1 (an item) from \"1 C1 0 0 0 C.3\": the text ends before it\n",
       2},
      {three_atoms("@<TRIPOS>BOND\n1 1 2\n"),
       "Error: file \"@\", line 11: cannot read item 4 (an item) from \"1 1 2\": the text ends before it\n", 2},
      {three_atoms("@<TRIPOS>CRYSIN\n10 10 10 90 90 x 1 1\n"),
       "Error: file \"@\", line 11: cannot read item 6 (a number) \"x\" from \"10 10 10 90 90 x 1 1\": it is not a "
       "number\n",
       2},
  };
  // Each row gets its own file, so the path put in place of @ is that row's path. Both the exact
  // standard-error text and the stop status must match.
  for (const refusal& r : rows) {
    text_file file(r.text);
    const outcome o = run_in_process([&] { mol2_class::open_then_read(file.path); });
    EXPECT_EQ(o.err, with_name(r.err, file.path)) << r.text;
    EXPECT_EQ(o.stop_status, r.status) << r.text;
  }
}

TEST(Mol2Reader, RootMismatchMessage) {
  // The fixture gives root 4 for residue 2 while the atom list gives 3. This message has its own
  // Error! form and ends with runtime::exit_error.
  const outcome o = run_in_process([] { mol2_class::open_then_read(fixture("root_mismatch.mol2")); });
  EXPECT_EQ(o.err, "Error! The root atom (4) of substructure 2 is inconsistent with the atom list (3)\n");
  EXPECT_EQ(o.stop_status, runtime::exit_error);
  // A residue that no atom names passes only with root 0.
  const mol2_object m = read_text(
      "@<TRIPOS>MOLECULE\nm\n2 0 2\nSMALL\nNO_CHARGES\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3 1\n2 C2 0 0 0 C.3 1\n"
      "@<TRIPOS>SUBSTRUCTURE\n1 RES1 1\n2 NONE 0\n");
  // A residue that no atom names keeps root 0 and has neither atoms nor coordinates.
  EXPECT_EQ(m.substructures[1].root, 0);
  EXPECT_EQ(mol2_class::get_num_atoms(m, 2), 0);
  EXPECT_TRUE(mol2_class::get_coords(m, 2).empty());
}

TEST(Mol2Reader, MissingFileStops) {
  test_support::temp_dir dir;
  // The two trailing blanks stay in the name, and the message repeats them, so the path is used as
  // given, not trimmed.
  const std::string name = dir.file("missing.mol2") + "  ";
  const outcome o = run_in_process([&] { mol2_class::open_then_read(name); });
  EXPECT_EQ(o.err, " MOL2_CLASS :: Unable to find file: " + name + "\n");
  EXPECT_EQ(o.stop_status, runtime::exit_error);
}

TEST(Mol2Reader, AssignmentReplacesTheMolecule) {
  mol2_object m = read_ok(fixture("every_record.mol2"));
  // Reading into a molecule that already holds every_record replaces it: the single residue and
  // the blank comment come from the second file only, unlike a second MOLECULE record inside one
  // file.
  mol2_class::assign_from_filename(m, fixture("empty_comment.mol2"));
  EXPECT_EQ(m.atoms.size(), 2u);
  EXPECT_EQ(m.substructures.size(), 1u);
  EXPECT_TRUE(m.comment.is_blank());
}

TEST(Mol2RoundTrip, WrittenFilesReadBackEqual) {
  // For each fixture, the written file must read back equal, with the same connectivity size. The
  // file writer must also match, byte for byte, what the standard-output writer gives for the
  // reread molecule.
  for (const char* name : {"no_substructure_block.mol2", "names_without_letters.mol2", "empty_comment.mol2",
                           "long_atom_line.mol2", "comments_and_blanks.mol2", "two_molecules.mol2"}) {
    const mol2_object m = read_ok(fixture(name));
    test_support::temp_dir dir;
    const std::string out = dir.file("out.mol2");
    run_in_process([&] { mol2_class::open_then_print(out, m); });
    const mol2_object back = read_ok(out);
    EXPECT_TRUE(mol2_class::mol2_eq_mol2(back, m)) << name;
    EXPECT_EQ(back.connectivity.size(), m.connectivity.size()) << name;
    EXPECT_EQ(test_support::read_file(out), written(back)) << name;
  }
}

}  // namespace
