/*
 * Checks framefit, which reads a mol2 molecule and writes one fixed-column record per residue to a
 * .qxyz file, plus one z-matrix file per template. Generated molecules are built from random
 * tree-shaped residues, each rotated, sometimes inverted, and centred on a chosen point. After a
 * run, the test rebuilds each template with the library, moves it by each recorded quaternion,
 * inversion flag and translation, and compares it atom by atom with its residue. It also checks
 * each template's bonds, angles and dihedrals against the first residue that uses it, and repeats
 * the location numbering with a plain scan. Direct runs cover fixtures, a template that cannot
 * rebuild its residue, and old record files that are a directory or a named pipe, or a closed
 * standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "molecular/mol2_class.hpp"
#include "molecular/zmatrix_class.hpp"
#include "runtime/list_io.hpp"
#include "support/program_cases.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

SUITE_PROGRAM_CASES(FramefitCase, "framefit");

// The generated molecule -------------------------------------------------------------

using dvec = std::array<double, 3>;

// A residue shape: atom 1 at the origin, atoms 2 to n each bonded to one earlier atom (n-1 bonds
// forming a tree), and names such as C1, C2.
struct shape {
  std::vector<dvec> points;                 // in file order
  std::vector<std::array<int, 2>> bonds;    // file positions, from 1
  std::vector<std::string> names;
};

// How one generated residue is made from a shape: rotated, inverted when mirror is set, moved so
// its centroid is exactly shift, with its ids permuted by ids.
struct residue_spec {
  int shape;
  dvec shift;                      // where the centre of the residue lies
  std::array<double, 9> rotation;  // row by row
  bool mirror;
  std::vector<int> ids;            // relative id of each file position
};

// A random branched shape: atom j (from 2 on) bonded to an earlier atom, at
// 1.2 to 1.8 from it, away from straight lines.
shape random_shape(std::mt19937& gen, int n, char element) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  shape s;
  s.points.push_back({0, 0, 0});
  for (int j = 2; j <= n; ++j) {
    // Any earlier atom may be the parent, so the bonds form a tree rooted at atom 1.
    const int parent = std::uniform_int_distribution<int>(1, j - 1)(gen);
    dvec dir;
    double len = 0;
    // Rejection sampling: keeping lengths from 0.3 to 1.0 avoids normalising a tiny vector.
    do {
      dir = {u(gen), u(gen), u(gen)};
      len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    } while (len < 0.3 || len > 1.0);
    // The bond length is drawn from 1.2 to 1.8.
    const double bond = 1.2 + 0.6 * std::uniform_real_distribution<double>(0, 1)(gen);
    const dvec& p = s.points[static_cast<std::size_t>(parent - 1)];
    s.points.push_back({p[0] + dir[0] / len * bond, p[1] + dir[1] / len * bond, p[2] + dir[2] / len * bond});
    s.bonds.push_back({parent, j});
  }
  for (int j = 1; j <= n; ++j) s.names.push_back(std::string(1, element) + std::to_string(j));
  return s;
}

std::array<double, 9> random_rotation(std::mt19937& gen) {
  // A unit quaternion from four normal samples is spread evenly over rotations; the matrix below
  // follows from it row by row, with w as the scalar part.
  std::normal_distribution<double> g;
  double w = g(gen), x = g(gen), y = g(gen), z = g(gen);
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

std::string mol2_text(const std::vector<shape>& shapes, const std::vector<residue_spec>& residues) {
  std::ostringstream atoms, bonds, subs;
  int first = 1, natoms = 0, nbonds = 0;
  for (std::size_t s = 0; s < residues.size(); ++s) {
    const residue_spec& r = residues[s];
    const shape& sh = shapes[static_cast<std::size_t>(r.shape)];
    // Returns component i of the rotated point. Negating all three components for a mirror gives
    // an inversion, with determinant -1, which no rotation can reproduce.
    const auto moved = [&](const dvec& p, int i) {
      const double rotated = r.rotation[3 * i] * p[0] + r.rotation[3 * i + 1] * p[1] + r.rotation[3 * i + 2] * p[2];
      return r.mirror ? -rotated : rotated;
    };
    // The centroid of the moved points is subtracted below so that the residue's centre lands
    // exactly on shift.
    dvec mean{0, 0, 0};
    for (const dvec& p : sh.points)
      for (int i = 0; i < 3; ++i) mean[static_cast<std::size_t>(i)] += moved(p, i) / static_cast<double>(sh.points.size());
    for (std::size_t j = 0; j < sh.points.size(); ++j) {
      const dvec& p = sh.points[j];
      double out[3];
      for (int i = 0; i < 3; ++i) {
        const auto k = static_cast<std::size_t>(i);
        out[i] = moved(p, i) - mean[k] + r.shift[k];
      }
      char line[160];
      // Ids are first plus the relative id minus one: with first 6 and ids {3,5,1,4,2}, the file
      // lists 8, 10, 6, 9, 7. The bonds use the same mapping.
      std::snprintf(line, sizeof line, "%7d %-5s %11.5f %11.5f %11.5f C.3 %5zu RES%zu\n", first + r.ids[j] - 1,
                    sh.names[j].c_str(), out[0], out[1], out[2], s + 1, s + 1);
      atoms << line;
      ++natoms;
    }
    for (const auto& b : sh.bonds) {
      bonds << ++nbonds << ' ' << first + r.ids[static_cast<std::size_t>(b[0] - 1)] - 1 << ' '
            << first + r.ids[static_cast<std::size_t>(b[1] - 1)] - 1 << " 1\n";
    }
    // The substructure's root is first, the lowest id of the residue, whatever the file order.
    subs << s + 1 << " RES" << s + 1 << ' ' << first << '\n';
    first += static_cast<int>(sh.points.size());
  }
  std::ostringstream text;
  // The header counts are atoms, bonds and residues, in that order.
  text << "@<TRIPOS>MOLECULE\ngenerated\n" << natoms << ' ' << nbonds << ' ' << residues.size()
       << "\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n"
       << atoms.str() << "@<TRIPOS>BOND\n"
       << bonds.str() << "@<TRIPOS>SUBSTRUCTURE\n"
       << subs.str();
  return text.str();
}

// The output files --------------------------------------------------------------------

struct record {
  // One .qxyz line: the residue, its location number, its template number, and its count at that
  // location, then the quaternion q, the inversion flag and the translation t.
  int residue, location, templ, count;
  std::array<double, 4> q;
  bool improper;
  dvec t;
};

std::vector<record> read_records(const std::string& path) {
  std::vector<record> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 114u);
    // Padding a short line to 114 characters keeps every substr below in range.
    line.resize(114, ' ');
    auto field = [&](std::size_t at, std::size_t width) { return std::stod(line.substr(at, width)); };
    record r;
    // Columns: four 6-wide integers at 0 to 23, four 11-wide quaternion parts at 24 to 67, three
    // blanks, the T or F flag at 71, then three 14-wide translations at 72 to 113 (72 + 3 x 14 =
    // 114).
    r.residue = static_cast<int>(field(0, 6));
    r.location = static_cast<int>(field(6, 6));
    r.templ = static_cast<int>(field(12, 6));
    r.count = static_cast<int>(field(18, 6));
    for (std::size_t k = 0; k < 4; ++k) r.q[k] = field(24 + 11 * k, 11);
    EXPECT_EQ(line.substr(68, 3), "   ");
    // Anything other than T reads as not improper.
    r.improper = line[71] == 'T';
    for (std::size_t k = 0; k < 3; ++k) r.t[k] = field(72 + 14 * k, 14);
    out.push_back(r);
  }
  return out;
}

// One template row; the partner fields are row numbers counted from 1, and 0 where a row has no
// partner.
struct zrow {
  std::string label;
  int bond_to = 0, angle_to = 0, dihedral_to = 0;
  double bond = 0, angle = 0, dihedral = 0;
};

// The rows of a template file, read by its fixed columns.
std::vector<zrow> read_zmat_rows(const std::string& path) {
  std::istringstream in(read_file(path));
  std::string line;
  // The first two lines are a header and are skipped.
  std::getline(in, line);
  std::getline(in, line);
  std::vector<zrow> rows;
  while (std::getline(in, line)) {
    // Each row is 6+5+10+5+12+5+12 = 55 columns: the label, then the bond partner and length, the
    // angle partner and angle, and the dihedral partner and dihedral.
    EXPECT_EQ(line.size(), 55u);
    zrow r;
    r.label = line.substr(0, 6);
    // Trailing blanks are trimmed; an all-blank label gives npos + 1 = 0 and becomes empty.
    r.label.erase(r.label.find_last_not_of(' ') + 1);
    r.bond_to = std::stoi(line.substr(6, 5));
    r.bond = std::stod(line.substr(11, 10));
    r.angle_to = std::stoi(line.substr(21, 5));
    r.angle = std::stod(line.substr(26, 12));
    r.dihedral_to = std::stoi(line.substr(38, 5));
    r.dihedral = std::stod(line.substr(43, 12));
    rows.push_back(r);
  }
  return rows;
}

dvec sub(dvec a, dvec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(dvec a, dvec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
dvec cross(dvec a, dvec b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double norm(dvec a) { return std::sqrt(dot(a, a)); }
// Angle at p2 in degrees, from atan2 of the cross and dot products, which stays accurate near 0
// and 180, where acos loses precision.
double degrees_at(dvec p1, dvec p2, dvec p3) {
  const dvec u = sub(p1, p2), w = sub(p3, p2);
  return std::atan2(norm(cross(u, w)), dot(u, w)) * 180.0 / M_PI;
}
// Signed dihedral about the p2-p3 axis in degrees, from -180 to 180; the sign comes from
// projecting the cross product of the two plane normals onto that axis.
double torsion_degrees(dvec p1, dvec p2, dvec p3, dvec p4) {
  const dvec b1 = sub(p2, p1), b2 = sub(p3, p2), b3 = sub(p4, p3);
  const dvec n1 = cross(b1, b2), n2 = cross(b2, b3);
  return std::atan2(dot(cross(n1, n2), b2) / norm(b2), dot(n1, n2)) * 180.0 / M_PI;
}

// A residue's points as the program sees them: read by the library, in file
// order.
std::vector<dvec> residue_points(const mol2_class::mol2_object& mol, std::int32_t s) {
  const point_set::points xyz = mol2_class::get_coords(mol, s);
  std::vector<dvec> out;
  // Each order entry names a column of xyz counted from 1, so the points come out in file order
  // even when the ids are permuted.
  for (std::int32_t k : mol2_class::get_order(mol, s)) {
    const std::size_t c = static_cast<std::size_t>(k) - 1;
    out.push_back({xyz(0, c), xyz(1, c), xyz(2, c)});
  }
  return out;
}

// With one template the file is base.zmat; otherwise it is numbered, so k = 2 of 3 gives
// base_2.zmat.
std::string template_name(const std::string& base, int k, int nz) {
  return nz == 1 ? base + ".zmat" : base + "_" + std::to_string(k) + ".zmat";
}

// Locations by a plain scan of every location, in single precision.
std::vector<std::array<int, 2>> plain_locations(const mol2_class::mol2_object& mol, const std::vector<record>& recs,
                                                float tol) {
  // A location keeps the centre of the residue that opened it, which is never moved, and counts
  // residues per template placed there.
  struct loc {
    std::array<float, 3> com;
    std::vector<int> zmats, counts;
  };
  std::vector<loc> locs;
  std::vector<std::array<int, 2>> out;
  for (const record& r : recs) {
    const point_set::points xyz = mol2_class::get_coords(mol, r.residue);
    std::array<float, 3> c{0, 0, 0};
    for (std::size_t k = 0; k < xyz.size(); ++k)
      for (std::size_t i = 0; i < 3; ++i) c[i] += xyz(i, k);
    for (float& v : c) v /= static_cast<float>(xyz.size());
    int number = 0, count = 0;
    // Visits each location within tol, in order. If it already lists this template, that count
    // grows and the scan ends. Otherwise the template is added with count 1 and the scan goes on,
    // so a later location within tol can still take the residue.
    for (std::size_t j = 0; j < locs.size(); ++j) {
      loc& l = locs[j];
      // The distance is the sum of absolute differences; the negated test also skips a NaN
      // distance.
      const float d = std::fabs(c[0] - l.com[0]) + std::fabs(c[1] - l.com[1]) + std::fabs(c[2] - l.com[2]);
      if (!(d < tol)) continue;
      number = static_cast<int>(j + 1);
      const auto at = std::find(l.zmats.begin(), l.zmats.end(), r.templ);
      if (at != l.zmats.end()) {
        count = ++l.counts[static_cast<std::size_t>(at - l.zmats.begin())];
        break;
      }
      l.zmats.push_back(r.templ);
      l.counts.push_back(1);
      count = 1;
    }
    // When no location is near enough, the residue opens a new one, numbered after the last.
    if (number == 0) {
      locs.push_back({c, {r.templ}, {1}});
      number = static_cast<int>(locs.size());
      count = 1;
    }
    // Three residues with template 1 close together give (1,1), (1,2), (1,3); a fourth with
    // template 2 near them gives (1,1).
    out.push_back({number, count});
  }
  return out;
}

// Runs framefit on a generated molecule and checks every output against the
// molecule: each recorded placement of each rebuilt template reproduces its
// residue, each template's values are the geometry of the residue it was
// made from, and the locations are those of a scan of every location.
void check_generated_run(const std::vector<shape>& shapes, const std::vector<residue_spec>& residues,
                         const std::vector<std::string>& options, float tol) {
  test_support::temp_dir dir;
  write_file(dir.file("gen.mol2"), mol2_text(shapes, residues));
  std::vector<std::string> args = options;
  args.push_back("gen.mol2");
  const auto run = run_program("framefit", args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const mol2_class::mol2_object mol = mol2_class::open_then_read(dir.file("gen.mol2"));
  // One record is expected per residue, listed in residue order.
  const std::vector<record> recs = read_records(dir.file("gen.qxyz"));
  ASSERT_EQ(recs.size(), residues.size());
  int nz = 0;
  // Templates are numbered 1 to nz, so the highest number in the records gives nz.
  for (const record& r : recs) nz = std::max(nz, r.templ);
  std::vector<std::vector<zrow>> tables;
  std::vector<point_set::points> models;
  for (int k = 1; k <= nz; ++k) {
    const std::string name = dir.file(template_name("gen", k, nz));
    ASSERT_TRUE(fs::exists(name)) << name;
    tables.push_back(read_zmat_rows(name));
    const zmatrix_class::zmatrix z = zmatrix_class::open_then_read(name);
    point_set::points model(z.entries.size());
    // Each template is rebuilt into coordinates once, and every record that uses it is compared
    // with this one model.
    zmatrix_class::makexyz_rasmol(model, z);
    models.push_back(model);
  }
  // No template beyond nz may exist; the name is formed as if there were nz+1 templates, so with
  // nz = 1 it is gen_2.zmat.
  EXPECT_FALSE(fs::exists(dir.file(template_name("gen", nz + 1, nz + 1))));

  std::vector<bool> seen(static_cast<std::size_t>(nz) + 1, false);
  for (std::size_t s = 0; s < recs.size(); ++s) {
    const record& r = recs[s];
    SCOPED_TRACE("residue " + std::to_string(s + 1));
    EXPECT_EQ(r.residue, static_cast<int>(s + 1));
    const std::vector<dvec> points = residue_points(mol, r.residue);
    const residue_spec& spec = residues[s];
    // Fewer than four points lie in a plane, and a plane is its own mirror image.
    if (points.size() >= 4) {
      EXPECT_EQ(r.improper, spec.mirror);
    }
    // Single precision far from the origin.
    double largest = 0;
    for (const dvec& p : points) largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    // Near the origin, close is about 2e-4; at 12345 from it, close is about 0.0039.
    const double close = 2e-4 + 3e-7 * largest;

    // The rebuilt template moved by the recorded placement.
    const auto& model = models[static_cast<std::size_t>(r.templ) - 1];
    ASSERT_EQ(model.size(), points.size());
    // The quaternion is normalised first, so rounding in its printed parts does not scale the
    // model.
    const double n = std::sqrt(r.q[0] * r.q[0] + r.q[1] * r.q[1] + r.q[2] * r.q[2] + r.q[3] * r.q[3]);
    const double w = r.q[0] / n, x = r.q[1] / n, y = r.q[2] / n, z = r.q[3] / n;
    // An improper placement negates the rotated model before translating it, matching the
    // inversion in mol2_text.
    const double sign = r.improper ? -1.0 : 1.0;
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    for (std::size_t k = 0; k < points.size(); ++k) {
      dvec placed;
      for (int i = 0; i < 3; ++i) {
        placed[static_cast<std::size_t>(i)] =
            sign * (m[3 * i] * model(0, k) + m[3 * i + 1] * model(1, k) + m[3 * i + 2] * model(2, k)) +
            r.t[static_cast<std::size_t>(i)];
      }
      EXPECT_LT(norm(sub(placed, points[k])), close) << "atom " << k + 1;
    }

    // The template made from this residue describes its geometry.
    if (seen[static_cast<std::size_t>(r.templ)]) continue;
    seen[static_cast<std::size_t>(r.templ)] = true;
    const std::vector<zrow>& rows = tables[static_cast<std::size_t>(r.templ) - 1];
    const shape& sh = shapes[static_cast<std::size_t>(spec.shape)];
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const zrow& row = rows[j];
      // Rows follow file order, so row j is labelled with the name at file position j.
      EXPECT_EQ(row.label, sh.names[j]);
      if (j == 0) continue;
      // Partner k means row k, which is points[k-1], since rows and points share file order.
      const auto p = [&](int partner) { return points[static_cast<std::size_t>(partner) - 1]; };
      // Row j+1 may only refer to rows 1 to j. Row 1 has no partners, row 2 only a bond partner,
      // and row 3 adds an angle partner.
      ASSERT_TRUE(row.bond_to >= 1 && row.bond_to <= static_cast<int>(j));
      EXPECT_NEAR(row.bond, norm(sub(points[j], p(row.bond_to))), 2e-5);
      if (j == 1) continue;
      ASSERT_TRUE(row.angle_to >= 1 && row.angle_to <= static_cast<int>(j));
      EXPECT_NEAR(row.angle, degrees_at(p(row.angle_to), p(row.bond_to), points[j]), 1e-3);
      if (j == 2) continue;
      ASSERT_TRUE(row.dihedral_to >= 1 && row.dihedral_to <= static_cast<int>(j));
      const double want = torsion_degrees(points[j], p(row.bond_to), p(row.angle_to), p(row.dihedral_to));
      // remainder folds the difference into -180 to 180, so 179.99 and -179.99 count as 0.02
      // apart.
      EXPECT_NEAR(std::remainder(row.dihedral - want, 360.0), 0.0, 1e-2);
    }
  }

  // The scan gets the same tolerance as the run, and each residue's location number and count must
  // match it.
  const auto plain = plain_locations(mol, recs, tol);
  for (std::size_t s = 0; s < recs.size(); ++s) {
    EXPECT_EQ(recs[s].location, plain[s][0]) << "residue " << s + 1;
    EXPECT_EQ(recs[s].count, plain[s][1]) << "residue " << s + 1;
  }
}

std::vector<int> identity_ids(std::size_t n) {
  std::vector<int> ids(n);
  for (std::size_t j = 0; j < n; ++j) ids[j] = static_cast<int>(j + 1);
  return ids;
}

TEST(FramefitGenerated, PlacementsTemplatesAndLocationsAgreeWithTheMolecule) {
  std::mt19937 gen(2024);
  const std::vector<shape> shapes = {random_shape(gen, 5, 'C'), random_shape(gen, 6, 'N'), random_shape(gen, 4, 'O'),
                                     random_shape(gen, 5, 'S')};
  // Shape 3 is listed out of id order in every residue.
  const std::vector<std::vector<int>> file_ids = {identity_ids(5), identity_ids(6), identity_ids(4), {3, 5, 1, 4, 2}};
  std::vector<residue_spec> residues;
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  for (int s = 0; s < 60; ++s) {
    residue_spec r;
    r.shape = pick(gen);
    r.rotation = random_rotation(gen);
    // About one residue in three is inverted.
    r.mirror = gen() % 3 == 0;
    // Centres on a lattice of half the location tolerance, shaken, so that
    // many lie near one another and near cell borders.
    r.shift = {0.5 * (s % 5) + jitter(gen), 0.5 * ((s / 5) % 3) + jitter(gen), 0.5 * (s / 15) + jitter(gen)};
    // Shape 3 lists its file positions with ids 3, 5, 1, 4, 2, so file order differs from id
    // order.
    r.ids = file_ids[static_cast<std::size_t>(r.shape)];
    residues.push_back(r);
  }
  // The first run uses the default tolerance, which the scan takes as 1.0; the second gives 0.35
  // explicitly.
  check_generated_run(shapes, residues, {"--quiet"}, 1.0f);
  check_generated_run(shapes, residues, {"--quiet", "--locationtol=0.35"}, 0.35f);
}

TEST(FramefitGenerated, LocationsFarFromTheOriginAndAtCellBorders) {
  std::mt19937 gen(99);
  const std::vector<shape> shapes = {random_shape(gen, 3, 'C')};
  std::vector<residue_spec> residues;
  std::uniform_real_distribution<double> near_border(-0.002, 0.002);
  for (int s = 0; s < 80; ++s) {
    residue_spec r;
    r.shape = 0;
    r.rotation = random_rotation(gen);
    r.mirror = false;
    // Half the residues lie near the origin and half near (12345, y, -12345). Centres step by
    // 0.25, the tolerance itself, and are shaken by up to 0.002, about two float steps at 12345,
    // where the step is 2^-10.
    const double base = s < 40 ? 0.0 : 12345.0;
    r.shift = {base + 0.25 * (s % 8) + near_border(gen), 0.25 * ((s / 8) % 5) + near_border(gen), -base};
    r.ids = identity_ids(3);
    residues.push_back(r);
  }
  check_generated_run(shapes, residues, {"--quiet", "--locationtol=0.25"}, 0.25f);
}

// Direct runs ---------------------------------------------------------------------------

const std::string locations_input = std::string(SUITE_TEST_FIXTURES) + "/cases/locations/in/frames.mol2";

// A record whose translation fills and overflows its columns reads back
// item by item with the free-format reader.
TEST(FramefitRuns, WideRecordReadsBackItemByItem) {
  // The second line of the fixture's record file is read.
  std::istringstream lines(read_file(std::string(SUITE_TEST_FIXTURES) + "/cases/far_residue/out/far.qxyz"));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  // The free-format reader takes items in sequence, not by column, so values that overflow their
  // columns still read back one by one.
  runtime::list_reader items(line);
  std::array<std::int32_t, 4> numbers{};
  for (std::int32_t& v : numbers) items.read(v);
  std::array<float, 4> q{};
  for (float& v : q) items.read(v);
  std::string improper;
  items.read_text(improper);
  std::array<float, 3> t{};
  for (float& v : t) items.read(v);
  // Expected: residue 2 at location 2, template 1, count 1, the identity quaternion, and not
  // improper.
  EXPECT_EQ(numbers, (std::array<std::int32_t, 4>{2, 2, 1, 1}));
  EXPECT_EQ(q, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_EQ(improper, "F");
  EXPECT_EQ(t, (std::array<float, 3>{-100000, 1000000, -2000000}));
}

TEST(FramefitRuns, HugeLimitPutsEveryResidueOnTheFirstTemplate) {
  test_support::temp_dir dir;
  fs::copy(locations_input, dir.file("frames.mol2"));
  // A limit of 1e30 lets every fit pass, so one template serves all residues and its file takes
  // the single-template name frames.zmat.
  const auto run = run_program("framefit", {"--quiet", "--rsd=1.0e30", "frames.mol2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, " Printed ok\n");
  for (const record& r : read_records(dir.file("frames.qxyz"))) EXPECT_EQ(r.templ, 1);
  EXPECT_TRUE(fs::exists(dir.file("frames.zmat")));
}

TEST(FramefitRuns, ResidueWhoseOwnTemplateCannotRebuildIt) {
  // Atom A's dihedral is measured against two atoms on one line with its
  // bond partner, so the rebuilt residue puts A elsewhere: its template
  // does not fit it.  The next residue is fitted as usual.
  test_support::temp_dir dir;
  // Residue 1 lists B, C, E, D, A with ids 1, 5, 3, 4, 2. C, B and D lie on the z axis, and A,
  // bonded to B, lies in the xy plane at 45 degrees.
  const std::string text =
      "@<TRIPOS>MOLECULE\nstar\n 9 7 2\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n"
      "1 B 0.0 0.0 0.0 C.3 1 R1\n"
      "5 C 0.0 0.0 1.5 C.3 1 R1\n"
      "3 E 1.5 0.0 0.0 C.3 1 R1\n"
      "4 D 0.0 0.0 -1.5 C.3 1 R1\n"
      "2 A 1.06066 1.06066 0.0 C.3 1 R1\n"
      "6 C1 10.0 0.0 0.0 C.3 2 R2\n"
      "7 C2 10.0 0.0 6.0 C.3 2 R2\n"
      "8 C3 13.0 0.0 6.0 C.3 2 R2\n"
      "9 C4 13.0 1.0 6.0 C.3 2 R2\n"
      "@<TRIPOS>BOND\n1 1 2 1\n2 1 3 1\n3 1 4 1\n4 1 5 1\n5 6 7 1\n6 7 8 1\n7 8 9 1\n"
      "@<TRIPOS>SUBSTRUCTURE\n1 R1 1\n2 R2 6\n";
  write_file(dir.file("star.mol2"), text);
  const auto run = run_program("framefit", {"--quiet", "star.mol2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The warning appears on standard output even under --quiet, and the run still exits with status
  // 0.
  EXPECT_EQ(run.out,
            "WOAH! Something nasty has happened .. have failed to fit substructure 1\n"
            "below the rsd limit. There is probably something wrong with the z-matrix\n"
            "this program will produce. Examine it for any coincident atoms, reorder \n"
            "the definition for that atom and re-run.\n"
            " Printed ok\n Printed ok\n");
  const std::vector<record> recs = read_records(dir.file("star.qxyz"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].templ, 3);
  EXPECT_EQ(recs[1].templ, 2);
  // Residue 2 is already laid out as its template rebuilds it, only shifted by (10, 0, 0): atom 2
  // is straight along z from atom 1 and atom 3 is in the xz plane. Hence the identity quaternion
  // and that translation.
  EXPECT_EQ(recs[1].q, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(recs[1].t, (dvec{10, 0, 0}));
  const std::vector<zrow> rows = read_zmat_rows(dir.file("star_1.zmat"));
  ASSERT_EQ(rows.size(), 5u);
  // Row 5 is A; its dihedral is recorded as exactly 0.0, against row 4.
  EXPECT_EQ(rows[4].label, "A");
  EXPECT_EQ(rows[4].dihedral_to, 4);
  EXPECT_EQ(rows[4].dihedral, 0.0);
  EXPECT_EQ(read_zmat_rows(dir.file("star_2.zmat")).size(), 4u);
  EXPECT_FALSE(fs::exists(dir.file("star_3.zmat")));
}

TEST(FramefitRuns, OldRecordFileThatCannotBeRemovedStopsTheRun) {
  test_support::temp_dir dir;
  fs::copy(locations_input, dir.file("frames.mol2"));
  // A non-empty directory cannot be removed in place of the old record file.
  fs::create_directory(dir.file("frames.qxyz"));
  write_file(dir.file("frames.qxyz/keep"), "x");
  const auto run = run_program("framefit", {"frames.mol2"}, dir.path());
  // The run stops with status 1 before any template is written, and the directory's contents are
  // untouched.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, " ERROR! Unable to remove old file: frames.qxyz\n");
  EXPECT_TRUE(fs::exists(dir.file("frames.qxyz/keep")));
  EXPECT_FALSE(fs::exists(dir.file("frames_1.zmat")));
}

TEST(FramefitRuns, OldRecordFileThatIsANamedPipeBeingReadIsReplaced) {
  // The old record file is removed without being opened, also while a
  // reader waits on it; the new one is an ordinary file.
  test_support::temp_dir dir;
  const std::string cases = std::string(SUITE_TEST_FIXTURES) + "/cases/locations/";
  fs::copy(locations_input, dir.file("frames.mol2"));
  const std::string fifo = dir.file("frames.qxyz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK returns the read end at once, without a writer; it stays open during the run, so
  // the pipe has a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  test_support::run_limits limits;
  // A 60-second limit means a run blocked on the pipe ends by a signal rather than hanging the
  // suite.
  limits.seconds = 60;
  const auto run = run_program("framefit", {"frames.mol2"}, dir.path(), limits);
  ::close(reader);
  EXPECT_EQ(run.signal, 0) << "framefit waited on the pipe";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, read_file(cases + "stdout"));
  // symlink_status inspects the path itself, which must now be an ordinary file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
  EXPECT_EQ(read_file(fifo), read_file(cases + "out/frames.qxyz"));
}

}  // namespace

namespace {

TEST(FramefitRuns, ClosedStandardOutputNeverReachesTheRecordFile) {
  // With descriptor 1 closed, the record file, open for the whole run, must
  // not take its place: the report (more than one buffer of it) fails as a
  // write to a closed standard output, and the record file holds records.
  std::mt19937 gen(7);
  const std::vector<shape> shapes = {random_shape(gen, 3, 'C')};
  std::vector<residue_spec> residues;
  for (int s = 0; s < 400; ++s) {
    // 400 three-atom residues, 3.0 apart along x, each with its own rotation.
    residues.push_back({0, {3.0 * s, 0, 0}, random_rotation(gen), false, identity_ids(3)});
  }
  test_support::temp_dir dir;
  write_file(dir.file("many.mol2"), mol2_text(shapes, residues));
  test_support::run_limits limits;
  // When descriptor 1 is closed in the child, the next file it opens takes the lowest free
  // descriptor, which is 1.
  limits.stdout_closed = true;
  const auto run = run_program("framefit", {"many.mol2"}, dir.path(), limits);
  // Status 2, with the error naming EBADF, the closed descriptor.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Error: writing standard output: " + std::string(std::strerror(EBADF)) + "\n");
  const std::string records = read_file(dir.file("many.qxyz"));
  // None of the report text reaches the record file.
  EXPECT_EQ(records.find("Sub"), std::string::npos);
  const std::vector<record> read = read_records(dir.file("many.qxyz"));
  ASSERT_FALSE(read.empty());
  // The records that were written are the residues from 1, in order, with none displaced.
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].residue, static_cast<int>(i + 1));
}

}  // namespace
