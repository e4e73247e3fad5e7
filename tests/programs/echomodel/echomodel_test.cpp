// echomodel run end to end on the case folders beside this file, and on
// generated molecules large enough that the writer's fields fill up.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "molecular/mol2_class.hpp"
#include "support/program_cases.hpp"
#include "support/support.hpp"

namespace {

SUITE_PROGRAM_CASES(EchomodelCase, "echomodel");

// A molecule of `residues` rings of `per` atoms, each ring closed by a bond
// from its last atom to its first (as many bonds as atoms), the rings placed
// on a grid; free-format lines, as another program would write them.
std::string ring_molecule(long residues, long per) {
  const long atoms = residues * per;
  std::string text = "@<TRIPOS>MOLECULE\nrings\n" + std::to_string(atoms) + " " + std::to_string(atoms) + " " +
                     std::to_string(residues) + "\nPROTEIN\nNO_CHARGES\n\n@<TRIPOS>ATOM\n";
  char line[160];
  const double pi = 3.14159265358979323846;
  for (long r = 0; r < residues; ++r) {
    for (long a = 0; a < per; ++a) {
      const double t = 2 * pi * static_cast<double>(a) / static_cast<double>(per);
      const double x = 10.0 * static_cast<double>(r % 60) + 1.5 * std::cos(t);
      const double y = 10.0 * static_cast<double>(r / 60 % 60) + 1.5 * std::sin(t);
      const double z = 10.0 * static_cast<double>(r / 3600) + 0.25 * static_cast<double>(a % 2);
      std::snprintf(line, sizeof line, "%ld C%ld %.4f %.4f %.4f C.3 %ld RES%ld\n", r * per + a + 1, a + 1, x, y, z,
                    r + 1, r + 1);
      text += line;
    }
  }
  text += "@<TRIPOS>BOND\n";
  for (long r = 0; r < residues; ++r) {
    for (long a = 0; a < per; ++a) {
      const long id = r * per + a + 1;
      const long next = a + 1 < per ? id + 1 : r * per + 1;
      std::snprintf(line, sizeof line, "%ld %ld %ld 1\n", id, id, next);
      text += line;
    }
  }
  text += "@<TRIPOS>SUBSTRUCTURE\n";
  for (long r = 0; r < residues; ++r) {
    std::snprintf(line, sizeof line, "%ld RES%ld %ld\n", r + 1, r + 1, r * per + 1);
    text += line;
  }
  return text;
}

struct large_case {
  long residues;
  long per;
  const char* counts;  // the counts line echomodel writes
  bool system;         // read back by the system
  bool open_babel;     // read by Open Babel, whose time grows with the square of the residues
};
// 13,200 atoms and bonds fill the 5-column counts; 100,100 and 110,000 atoms
// overflow them, and 11,000 residues overflow the 4-column residue ids.
const large_case large_cases[] = {
    {400, 33, "13200 13200  400", true, true},
    {1001, 100, "100100 100100 1001", false, true},
    {11000, 10, "110000 110000 11000", true, false},
};

std::string third_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  return line;
}

// The molecule written, run through echomodel, its counts line checked; the
// path of its output.
std::string echoed(const test_support::temp_dir& dir, const large_case& c) {
  const std::string input = dir.file("in.mol2");
  test_support::write_file(input, ring_molecule(c.residues, c.per));
  const test_support::program_result r = test_support::run_program("echomodel", {input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(third_line(r.out), c.counts);
  const std::string output = dir.file("out.mol2");
  test_support::write_file(output, r.out);
  return output;
}

mol2_class::mol2_object read(const std::string& path) {
  mol2_class::mol2_object m;
  const test_support::outcome o = test_support::run_in_process([&] { mol2_class::assign_from_filename(m, path); });
  EXPECT_EQ(o.err, "") << path;
  EXPECT_FALSE(o.stop_status) << path;
  return m;
}

TEST(EchomodelLarge, OutputReadsBackAsTheSameMolecule) {
  for (const large_case& c : large_cases) {
    if (!c.system) continue;
    SCOPED_TRACE(c.counts);
    test_support::temp_dir dir;
    const std::string output = echoed(dir, c);
    const mol2_class::mol2_object in = read(dir.file("in.mol2"));
    const mol2_class::mol2_object back = read(output);
    EXPECT_EQ(back.atoms.size(), static_cast<std::size_t>(c.residues * c.per));
    EXPECT_TRUE(mol2_class::mol2_eq_mol2(back, in));
  }
}

// Open Babel, a real client of these files, finds the same atoms and bonds.
TEST(EchomodelLarge, OpenBabelReadsTheSameCounts) {
  SUITE_PEER_TOOL(obabel, "obabel");
  for (const large_case& c : large_cases) {
    if (!c.open_babel) continue;
    SCOPED_TRACE(c.counts);
    test_support::temp_dir dir;
    const std::string output = echoed(dir, c);
    const test_support::program_result r = test_support::run_command(obabel, {"-imol2", output, "-omol2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "1 molecule converted\n");
    std::istringstream counts(third_line(r.out));
    long atoms = 0, bonds = 0;
    counts >> atoms >> bonds;
    EXPECT_EQ(atoms, c.residues * c.per);
    EXPECT_EQ(bonds, c.residues * c.per);
  }
}

}  // namespace
