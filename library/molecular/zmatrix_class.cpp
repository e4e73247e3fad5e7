/*
 * Builds z-matrices (rows of internal coordinates: a bond length to an earlier row, a bond angle
 * with a second and a dihedral with a third, angles in radians) from points and connectivity,
 * turns them back into points, re-measures them on new points, and reads and writes them as text.
 * makeint defines the atoms one at a time through builder, which marks a defined atom by a
 * non-zero index and so limits every partner search to atoms defined earlier. The rows are then
 * sorted so that row k is the k-th atom defined and partner numbers are row numbers.
 * makexyz_rasmol relies on that order, placing each row from rows already placed. Most failures
 * write to standard error and stop the program.
 */
#include "molecular/zmatrix_class.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <utility>

#include "core/file_functions.hpp"
#include "core/sort_functions.hpp"
#include "core/string_functions.hpp"
#include "molecular/cartesian_class.hpp"
#include "molecular/mol2_class.hpp"
#include "molecular/vector_class.hpp"
#include "runtime/format.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace zmatrix_class {
namespace {

// Angles are kept in radians; row_line writes them in degrees and readzmatrix reads them as
// degrees.
constexpr double degrees_per_radian = 57.29577951308232;
// An angle partner that makes the bond angle straight within this many
// degrees is passed over.
constexpr double straight_angle_margin = 5.0;
// The largest difference of bond, angle or dihedral that zmat_eq_zmat still counts as equal;
// angles are compared in radians.
constexpr float equality_tolerance = 5.0e-5f;
constexpr std::string_view untitled = "Written from ZMATRIX_CLASS";
// Passed to read_record as the record length for each line readzmatrix reads.
constexpr std::size_t record_length = 200;

using runtime::stderr_unit;
using runtime::stdout_unit;

std::string digits(std::int64_t v) { return runtime::fmt::i(v, 0); }

// Writes the message to standard error as one record and stops with the error status; it never
// returns, so callers need no code after it.
[[noreturn]] void refuse(std::string_view message) {
  runtime::write_record(stderr_unit, message);
  runtime::stop(runtime::exit_error);
}

using vec3 = std::array<float, 3>;

vec3 difference(point a, point b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

vec3 rounded(const vector_class::vector_double& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// k counts rows from 1; 0, a negative k or one past the last row stops the program with the row
// number.
zmatrix_entry& row_of(zmatrix& z, std::int32_t k) {
  if (k < 1 || static_cast<std::size_t>(k) > z.entries.size()) refuse("ZMATRIX_CLASS :: Row does not exist: " + digits(k));
  return z.entries[static_cast<std::size_t>(k) - 1];
}

// The title of a z-matrix of one of the molecule's residues: the name, the
// comment, or both joined by " : ".
std::string molecule_title(const mol2_class::mol2_object& mol) {
  const runtime::fixed_text<80> name(mol2_class::get_name(mol));
  const runtime::fixed_text<80> comment(mol2_class::get_comment(mol));
  // A blank name gives the comment alone, so when both are blank the comment's blank text is
  // returned; otherwise the trimmed name comes first.
  if (name.is_blank()) return comment.str();
  if (comment.is_blank()) return name.str();
  return std::string(name.trimmed()) + " : " + comment.str();
}

// makeint ---------------------------------------------------------------------

// The z-matrix under construction with what its searches need.
class builder {
 public:
  // Starts with one default row per point; a row whose index is still 0 is an atom not yet
  // defined, which adjacent relies on. Running out of memory stops with the out-of-memory status.
  builder(const point_set::points& xyz, std::span<const cartesian_class::conn> conn)
      : xyz_(xyz), conn_(conn), n_(static_cast<std::int32_t>(xyz.size())) {
    try {
      z_.entries.assign(xyz.size(), zmatrix_entry{});
    } catch (const std::bad_alloc&) {
      runtime::write_list(stderr_unit, "ZMATRIX_CLASS :: Cannot allocate memory for zmatrix");
      runtime::stop(runtime::exit_out_of_memory);
    }
    z_.initialised = 1;
  }

  // row and at take atom numbers counted from 1 and do not check them; makeint checks its order
  // list before using them.
  zmatrix& z() { return z_; }
  zmatrix_entry& row(std::int32_t atom) { return z_.entries[static_cast<std::size_t>(atom) - 1]; }
  point at(std::int32_t atom) const { return xyz_.column(static_cast<std::size_t>(atom) - 1); }

  // The last neighbour of the atom, walking its list from the end, that is
  // an atom of these points, already defined and not excluded; 0 if none.
  std::int32_t adjacent(std::int32_t atom, std::span<const std::int32_t> excluded) const {
    // Lists are indexed by atom number minus 1 and read from the end, so of several qualifying
    // neighbours the last listed wins.
    std::span<const std::int32_t> list = conn_[static_cast<std::size_t>(atom) - 1].neighbours.elements();
    for (std::size_t k = list.size(); k-- > 0;) {
      const std::int32_t e = list[k];
      // Neighbour numbers outside 1..n are passed over rather than refused.
      if (e < 1 || e > n_) continue;
      if (std::find(excluded.begin(), excluded.end(), e) != excluded.end()) continue;
      // Index 0 marks an atom with no row yet; skipping it keeps every partner earlier in the
      // definition order than the atom it serves.
      if (z_.entries[static_cast<std::size_t>(e) - 1].index == 0) continue;
      return e;
    }
    return 0;
  }

  // The index of the atom's row, 0 for no atom.
  std::int32_t index_of(std::int32_t atom) const {
    // Partners are stored as these row numbers, not atom numbers; atom 0 stands for no partner and
    // maps to 0.
    return atom == 0 ? 0 : z_.entries[static_cast<std::size_t>(atom) - 1].index;
  }

  // Reports an atom without a partner with the z-matrix as built so far, and
  // ends the program.
  [[noreturn]] void connectivity_error(std::int32_t atom, std::int32_t step, std::span<const std::string> lines) {
    // Writes the atom number and the step at which it failed, each in a four-wide field, then the
    // caller's lines, then the partial z-matrix, in which print_zmatrix lists only rows already
    // given an index.
    std::string head = "zmatrix_class :: Connectivity error -- atom id: ";
    runtime::fmt::put_i(head, atom, 4);
    head += "   atom number: ";
    runtime::fmt::put_i(head, step, 4);
    runtime::write_record(stderr_unit, head);
    for (const std::string& line : lines) runtime::write_record(stderr_unit, line);
    runtime::write_record(stderr_unit, "Current zmatrix : ");
    print_zmatrix(stderr_unit, z_);
    runtime::stop(runtime::exit_error);
  }

 private:
  // Held by reference, as conn_ is a view: the builder must not outlive the points or the
  // connectivity.
  const point_set::points& xyz_;
  std::span<const cartesian_class::conn> conn_;
  std::int32_t n_;
  zmatrix z_;
};

std::string atom_line(std::string_view what, std::int32_t atom) {
  std::string line(what);
  runtime::fmt::put_i(line, atom, 4);
  return line;
}

// The lists makeint is given must cover every atom, and the order must name
// each atom once.
void check_makeint_lists(std::size_t n, std::size_t nconn, const std::optional<std::span<const std::int32_t>>& order,
                         const std::optional<std::span<const std::string_view>>& labels) {
  // The connectivity and the labels may cover more atoms than there are points, but not fewer.
  if (nconn < n) refuse("ZMATRIX_CLASS :: Connectivity does not cover every atom");
  if (labels && labels->size() < n) refuse("ZMATRIX_CLASS :: Labels do not cover every atom");
  if (!order) return;
  // There must be exactly n order entries, each in 1..n and none repeated. Example: n = 3 with
  // order {2, 2, 1} is refused at the second 2.
  std::vector<bool> seen(n, false);
  bool ok = order->size() == n;
  for (std::size_t i = 0; ok && i < n; ++i) {
    const std::int32_t a = (*order)[i];
    ok = a >= 1 && static_cast<std::size_t>(a) <= n && !seen[static_cast<std::size_t>(a) - 1];
    if (ok) seen[static_cast<std::size_t>(a) - 1] = true;
  }
  if (!ok) refuse("ZMATRIX_CLASS :: Atom order does not list every atom once");
}

// makexyz_rasmol ----------------------------------------------------------------

[[noreturn]] void bad_partner(std::size_t k, std::int32_t partner) {
  refuse("ZMATRIX_CLASS :: Row " + digits(static_cast<std::int64_t>(k)) + " refers to row " + digits(partner) +
         ", which is not an earlier row");
}

void check_partner(std::size_t k, std::int32_t partner) {
  // A partner must be a row before k, whose point is already placed. Example: for k = 5 only
  // partners 1 to 4 pass.
  if (partner < 1 || static_cast<std::size_t>(partner) >= k) bad_partner(k, partner);
}

// The point of row k >= 4 from the points of its partners.
void place_row(point_set::points& xyz, std::size_t k, const zmatrix_entry& e) {
  // The bond and angle partners are checked first; the dihedral partner is only needed, and only
  // checked, when the angle is not straight.
  check_partner(k, e.bond_to);
  check_partner(k, e.angle_to);
  const point a = std::as_const(xyz).column(static_cast<std::size_t>(e.bond_to) - 1);
  const point b = std::as_const(xyz).column(static_cast<std::size_t>(e.angle_to) - 1);
  // (dx, dy, dz) points from the bond partner a to the angle partner b; the new atom is placed
  // about this axis at distance r from a.
  double dx = static_cast<double>(b[0] - a[0]);
  double dy = static_cast<double>(b[1] - a[1]);
  double dz = static_cast<double>(b[2] - a[2]);
  const double l2 = (dx * dx + dy * dy) + dz * dz;
  // A squared distance below 1.0e-4, that is partners closer than 0.01, leaves no axis to build
  // on.
  if (l2 < static_cast<double>(1.0e-4f)) {
    runtime::write_list(stderr_unit, "Error! Atoms ", e.bond_to, " and ", e.angle_to, " are coincident");
    runtime::stop(runtime::exit_error);
  }
  const double l = std::sqrt(l2);
  const double r = static_cast<double>(e.bond);
  const double theta = static_cast<double>(e.angle);
  const double cos_theta = std::cos(theta);
  const double sin_theta = std::sin(theta);
  std::span<float, 3> p = xyz.column(k - 1);

  // cos θ within 1.0e-6 of ±1 means θ near 0 or 180 degrees, where a dihedral has no meaning.
  if (std::fabs(cos_theta) >= static_cast<double>(0.999999f)) {
    // A straight bond: the atom lies on the line through its two partners.
    const double along = ((1.0 / l) * r) * cos_theta;
    p[0] = static_cast<float>(static_cast<double>(a[0]) + dx * along);
    p[1] = static_cast<float>(static_cast<double>(a[1]) + dy * along);
    p[2] = static_cast<float>(static_cast<double>(a[2]) + dz * along);
    return;
  }

  check_partner(k, e.dihedral_to);
  const point c = std::as_const(xyz).column(static_cast<std::size_t>(e.dihedral_to) - 1);
  // (xa, ya, za) is the dihedral partner relative to a and (xb, yb, zb) the axis; both pass
  // through the same frame changes.
  double xa = static_cast<double>(c[0] - a[0]);
  const double ya = static_cast<double>(c[1] - a[1]);
  double za = static_cast<double>(c[2] - a[2]);
  double xb = dx;
  const double yb = dy;
  double zb = dz;
  double xyb = std::sqrt(xb * xb + yb * yb);
  bool turned = false;
  // A small xy part would leave the azimuth below ill-defined, so a quarter turn about y (x takes
  // z, z takes -x) moves the axis away from z. If yb and zb are both 0 the frame stays unturned
  // with xyb = |xb|, which the coincidence test keeps above 0.
  if (xyb < static_cast<double>(0.1f)) {
    // The bond axis lies close to z: work in a frame turned about y, unless
    // the turned axis has no length in the xy plane either.
    const double turned_xyb = std::sqrt(zb * zb + yb * yb);
    if (turned_xyb != 0.0) {
      const double xa0 = xa;
      xa = za;
      za = -xa0;
      const double xb0 = xb;
      xb = zb;
      zb = -xb0;
      xyb = turned_xyb;
      turned = true;
    }
  }
  // cth and sth are the cosine and sine of the axis's azimuth; rotating the dihedral partner by
  // minus that angle about z brings the axis into the xz plane.
  const double cth = xb / xyb;
  const double sth = yb / xyb;
  const double xpa = xa * cth + ya * sth;
  const double ypa = ya * cth - xa * sth;
  // sph and cph are the sine and cosine of the axis's elevation; cph squared is clamped at 0
  // because rounding can push sph just past 1.
  const double sph = zb * (1.0 / l);
  const double cph_squared = 1.0 - sph * sph;
  const double cph = std::sqrt(cph_squared < 0.0 ? 0.0 : cph_squared);
  // ypa and zqa are the dihedral partner's components across the axis once the axis lies along x;
  // yza is its distance from the axis.
  const double zqa = za * cph - xpa * sph;
  const double yza = std::sqrt(ypa * ypa + zqa * zqa);

  const double phi = static_cast<double>(e.dihedral);
  // In that frame the new atom sits r cos θ along the axis and r sin θ across it, turned by φ.
  const double xd = r * cos_theta;
  const double yd = r * sin_theta * std::cos(phi);
  const double zd = -r * sin_theta * std::sin(phi);
  double ypd = yd;
  double zpd = zd;
  // When the dihedral partner lies on the axis there is no reference direction, so the
  // perpendicular part keeps the frame's own y direction; otherwise ck and sk turn it so that φ is
  // measured from the partner.
  if (yza > static_cast<double>(1.0e-10f)) {
    const double ck = ypa / yza;
    const double sk = zqa / yza;
    ypd = yd * ck - zd * sk;
    zpd = zd * ck + yd * sk;
  }
  // The tilt and then the azimuth rotation are undone, in reverse order of how they were applied.
  const double xpd = xd * cph - zpd * sph;
  const double zqd = zpd * cph + xd * sph;
  const double xqd = xpd * cth - ypd * sth;
  const double yqd = ypd * cth + xpd * sth;
  if (!turned) {
    p[0] = static_cast<float>(static_cast<double>(a[0]) + xqd);
    p[1] = static_cast<float>(static_cast<double>(a[1]) + yqd);
    p[2] = static_cast<float>(static_cast<double>(a[2]) + zqd);
  } else {
    // Undoes the quarter turn: x takes -z and z takes x.
    p[0] = static_cast<float>(static_cast<double>(a[0]) - zqd);
    p[1] = static_cast<float>(static_cast<double>(a[1]) + yqd);
    p[2] = static_cast<float>(static_cast<double>(a[2]) + xqd);
  }
}

// Text format -------------------------------------------------------------------

std::string row_line(const zmatrix_entry& e) {
  // Rows without a label are identified by their index; rows 1 to 3 still carry every field, as
  // zeros where unused.
  std::string line;
  if (e.label.is_blank()) {
    runtime::fmt::put_i(line, e.index, 6);
  } else {
    runtime::fmt::put_a(line, e.label.view(), 6);
  }
  runtime::fmt::put_i(line, e.bond_to, 5);
  runtime::fmt::put_f(line, static_cast<double>(e.bond), 10, 5);
  runtime::fmt::put_i(line, e.angle_to, 5);
  runtime::fmt::put_f(line, static_cast<double>(e.angle) * degrees_per_radian, 12, 5);
  runtime::fmt::put_i(line, e.dihedral_to, 5);
  runtime::fmt::put_f(line, static_cast<double>(e.dihedral) * degrees_per_radian, 12, 5);
  return line;
}

void add_row(zmatrix& z, const zmatrix_entry& e) {
  try {
    z.entries.push_back(e);
  } catch (const std::bad_alloc&) {
    runtime::write_list(stderr_unit, "ZMATRIX_CLASS :: readzmatrix :: Cannot allocate memory for zmatrix");
    runtime::stop(runtime::exit_out_of_memory);
  }
}

}  // namespace

// Construction ----------------------------------------------------------------------

zmatrix makeint(const point_set::points& xyz, std::span<const cartesian_class::conn> conn,
                std::optional<std::span<const std::int32_t>> order,
                std::optional<std::span<const std::string_view>> labels) {
  const std::size_t n = xyz.size();
  // Checking the lists first keeps the unchecked lookups of builder inside their arrays.
  check_makeint_lists(n, conn.size(), order, labels);
  builder build(xyz, conn);
  // b, c and d live across steps: at step 2 c and d are still 0, and at step 3 d is, so those rows
  // get 0 for the partners they lack.
  std::int32_t b = 0;
  std::int32_t c = 0;
  std::int32_t d = 0;
  std::vector<std::int32_t> excluded;
  for (std::size_t step = 1; step <= n; ++step) {
    const auto i = static_cast<std::int32_t>(step);
    const std::int32_t a = order ? (*order)[step - 1] : i;
    // The row belongs to the atom's position, not the step; rows are moved into step order after
    // the loop.
    zmatrix_entry& row = build.row(a);
    if (labels) row.label = (*labels)[static_cast<std::size_t>(a) - 1];

    if (i >= 2) {
      // Every atom after the first must be bonded to an atom defined before it, or the program
      // stops.
      b = build.adjacent(a, {});
      if (b == 0) {
        const std::string lines[] = {"Error occurred attempting to find second atom to define bond length"};
        build.connectivity_error(a, i, lines);
      }
      row.bond = bond_distance(build.at(a), build.at(b));
    }

    if (i >= 3) {
      // Neighbours of b are tried from the end of its list; one that makes a nearly straight angle
      // is added to excluded and the next is tried, until one passes or none is left.
      excluded.assign(1, a);
      for (;;) {
        c = build.adjacent(b, excluded);
        if (c == 0) {
          const std::string lines[] = {"Error occurred attempting to find third atom to define bond angle",
                                       atom_line("second atom: ", b)};
          build.connectivity_error(a, i, lines);
        }
        const float theta = bond_angle(build.at(c), build.at(b), build.at(a));
        // A NaN angle counts as straight.
        if (std::fabs(static_cast<double>(theta) * degrees_per_radian - 180.0) > straight_angle_margin) {
          row.angle = theta;
          break;
        }
        excluded.push_back(c);
      }
    }

    if (i >= 4) {
      // The dihedral partner is sought first among b's defined neighbours other than a and c, then
      // among c's other than b.
      const std::int32_t not_b[] = {a, c};
      d = build.adjacent(b, not_b);
      if (d == 0) {
        const std::int32_t not_c[] = {b};
        d = build.adjacent(c, not_c);
      }
      if (d == 0) {
        const std::string lines[] = {"Error occurred attempting to find fourth atom to define dihedral angle",
                                     atom_line("second atom: ", b), atom_line("third atom: ", c)};
        build.connectivity_error(a, i, lines);
      }
      row.dihedral = dihedral(build.at(a), build.at(b), build.at(c), build.at(d));
    }

    // Partners are recorded as row numbers; setting index last marks a as defined for the steps
    // that follow.
    row.bond_to = build.index_of(b);
    row.angle_to = build.index_of(c);
    row.dihedral_to = build.index_of(d);
    row.index = i;
  }

  // Rows into definition order.
  zmatrix& z = build.z();
  std::vector<std::int32_t> index(n);
  // index[k] is the step at which atom k+1 was defined.
  for (std::size_t k = 0; k < n; ++k) index[k] = z.entries[k].index;
  std::vector<std::int32_t> permutation(n);
  // The permutation is used below as 1-based positions into the rows. Example: order {3, 1, 2}
  // gives index {2, 3, 1}, and the rows come out as those of atoms 3, 1, 2.
  sort_functions::qsortd_integer(permutation, index);
  std::vector<zmatrix_entry> sorted;
  sorted.reserve(n);
  for (std::int32_t p : permutation) sorted.push_back(z.entries[static_cast<std::size_t>(p) - 1]);
  z.entries = std::move(sorted);
  // Marks that row k is the k-th atom defined; readzmatrix leaves it 0.
  z.ordered = 1;
  // z is a reference into the builder, so it is moved out explicitly.
  return std::move(z);
}

zmatrix mol2_to_zmatrix(const mol2_class::mol2_object& mol, std::int32_t s) {
  const point_set::points xyz = mol2_class::get_coords(mol, s);
  const auto conn = mol2_class::get_connectivity(mol, s);
  const auto order = mol2_class::get_order(mol, s);
  const auto labels = mol2_class::get_atom_labels(mol, s);
  // The views point into labels, which lives until makeint has returned.
  std::vector<std::string_view> label_views(labels.begin(), labels.end());
  zmatrix z = makeint(xyz, conn, std::span<const std::int32_t>(order), std::span<const std::string_view>(label_views));
  set_zmatrix_info(z, molecule_title(mol));
  return z;
}

void assign_from_mol2(zmatrix& z, const mol2_class::mol2_object& mol) {
  delete_zmatrix(z);
  z = mol2_to_zmatrix(mol, 1);
}

// Geometry ------------------------------------------------------------------------

float bond_distance(point p1, point p2) {
  const float dx = p2[0] - p1[0];
  const float dy = p2[1] - p1[1];
  const float dz = p2[2] - p1[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The angle at p2 between p1 and p3 in radians; both arms are normalised in float first, and a
// zero arm makes vsep give 0.
float bond_angle(point p1, point p2, point p3) {
  vec3 u = difference(p1, p2);
  vec3 w = difference(p3, p2);
  vector_class::normalise_vector_wrap(u);
  vector_class::normalise_vector_wrap(w);
  return static_cast<float>(vector_class::vsep_single(u, w));
}

// b1, b2 and b3 are the three bond directions; c1 and c2 are the normals of the planes through p1
// p2 p3 and p2 p3 p4.
float dihedral(point p1, point p2, point p3, point p4) {
  vec3 b1 = difference(p2, p1);
  vec3 b2 = difference(p3, p2);
  vec3 b3 = difference(p4, p3);
  vector_class::normalise_vector_wrap(b1);
  vector_class::normalise_vector_wrap(b2);
  vector_class::normalise_vector_wrap(b3);
  const vec3 c1 = rounded(vector_class::cross_product_single(b1, b2));
  const vector_class::vector_double c2_exact = vector_class::cross_product_single(b2, b3);
  const vec3 c2 = rounded(c2_exact);
  constexpr vec3 zero{0.0f, 0.0f, 0.0f};
  // Three nearly collinear points give a normal within tolerance of zero, and the dihedral is then
  // returned as 0.
  if (vector_class::veqv_single(c1, zero) || vector_class::veqv_single(c2, zero)) return 0.0f;
  // The size comes from the angle between the normals, 0 to π; the sign comes from b1 . c2 with
  // the unrounded c2, so the result runs from -π to π.
  const auto phi = static_cast<float>(vector_class::vsep_single(c1, c2));
  const auto s = static_cast<float>(vector_class::dot_product_single_double(b1, c2_exact));
  return s < 0.0f ? -phi : phi;
}

// Coordinates ---------------------------------------------------------------------

void makexyz_rasmol(point_set::points& xyz, const zmatrix& z) {
  const std::size_t n = z.entries.size();
  // Points beyond the rows are left as they are.
  if (xyz.size() < n) {
    refuse("ZMATRIX_CLASS :: Coordinate array of " + digits(static_cast<std::int64_t>(xyz.size())) +
           " points cannot hold the " + digits(static_cast<std::int64_t>(n)) + " rows of the zmatrix");
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const zmatrix_entry& e = z.entries[k - 1];
    std::span<float, 3> p = xyz.column(k - 1);
    if (k == 1) {
      p[0] = 0.0f;
      p[1] = 0.0f;
      p[2] = 0.0f;
    } else if (k == 2) {
      p[0] = 0.0f;
      p[1] = 0.0f;
      // Row 2 goes on the +z axis at its bond length, whatever its bond_to.
      p[2] = e.bond;
    } else if (k == 3) {
      const double r = static_cast<double>(e.bond);
      const double theta = static_cast<double>(e.angle);
      const double z1 = static_cast<double>(xyz(2, 0));
      const double z2 = static_cast<double>(xyz(2, 1));
      p[0] = static_cast<float>(r * std::sin(theta));
      p[1] = 0.0f;
      // Row 3 lies in the xz plane. Bonded to row 1 at the origin, the angle opens from +z; any
      // other bond_to is taken as row 2, where the direction back to row 1 is -z, hence the minus.
      // Example: r = 1, θ = π/2 gives (1, 0, z1) or (1, 0, z2).
      p[2] = static_cast<float>(e.bond_to == 1 ? z1 + r * std::cos(theta) : z2 - r * std::cos(theta));
    } else {
      place_row(xyz, k, e);
    }
  }
}

// Refit to a template ---------------------------------------------------------------

zmatrix zmatrix_from_template(const zmatrix& templ, const point_set::points& xyz) {
  const auto n = static_cast<std::int64_t>(templ.entries.size());
  const auto m = static_cast<std::int64_t>(xyz.size());
  // A size mismatch only writes a warning; the refit continues.
  if (m != n) {
    runtime::write_record(stderr_unit, "ZMATRIX_CLASS :: Number of atoms in zmatrix template (" + digits(n) +
                                           ") does not match number those in coordinate array (" + digits(m) + ")");
  }
  zmatrix result;
  assign_from_zmatrix(result, templ);
  // The copied values of the first three rows are cleared because the loop refills only what each
  // row has: row 1 nothing, row 2 its bond, row 3 its bond and angle.
  for (std::size_t k = 0; k < std::min<std::size_t>(3, result.entries.size()); ++k) {
    result.entries[k].bond = 0.0f;
    result.entries[k].angle = 0.0f;
    result.entries[k].dihedral = 0.0f;
  }
  // Rows and partners beyond the points given are not measured: they get 0.
  auto has_point = [m](std::int64_t atom) { return atom >= 1 && atom <= m; };
  auto at = [&xyz](std::int64_t atom) { return xyz.column(static_cast<std::size_t>(atom) - 1); };
  const std::int32_t kinds[] = {kind_bond, kind_angle, kind_dihedral};
  for (std::int64_t k = 2; k <= n; ++k) {
    const auto row = static_cast<std::int32_t>(k);
    const std::int32_t rows[] = {row, row, row};
    // With no values given, this only reads back row k's bond, angle and dihedral partners.
    const std::vector<std::int32_t> partners = set_zmatrix_conn_general(result, rows, kinds);
    const std::int32_t b = partners[0];
    const std::int32_t a = partners[1];
    const std::int32_t t = partners[2];
    zmatrix_entry& e = result.entries[static_cast<std::size_t>(k) - 1];
    // Point k is used for row k, so the coordinates must be in row order.
    e.bond = has_point(k) && has_point(b) ? bond_distance(at(k), at(b)) : 0.0f;
    // Same vertex order as makeint: the angle is taken at the bond partner, and below the dihedral
    // runs k, b, a, t.
    if (k >= 3) e.angle = has_point(k) && has_point(b) && has_point(a) ? bond_angle(at(a), at(b), at(k)) : 0.0f;
    if (k >= 4) {
      e.dihedral = has_point(k) && has_point(b) && has_point(a) && has_point(t)
                       ? dihedral(at(k), at(b), at(a), at(t))
                       : 0.0f;
    }
  }
  return result;
}

zmatrix zmatrix_from_template_mol2(const zmatrix& templ, const mol2_class::mol2_object& mol, std::int32_t s) {
  const std::int32_t ns = mol2_class::get_num_atoms(mol, s);
  const auto n = static_cast<std::int64_t>(templ.entries.size());
  // As in zmatrix_from_template, a mismatch only warns.
  if (ns != n) {
    runtime::write_record(stderr_unit, "ZMATRIX_CLASS :: Number of atoms in zmatrix template (" + digits(n) +
                                           ") does not match number those in mol2 (" + digits(ns) + ")");
  }
  const point_set::points xyz = mol2_class::get_coords(mol, s);
  zmatrix result = zmatrix_from_template(templ, xyz);
  set_zmatrix_info(result, molecule_title(mol));
  return result;
}

// Copying, comparison, release -------------------------------------------------------

void assign_from_zmatrix(zmatrix& target, const zmatrix& source) {
  // Self-assignment only marks the target initialised.
  if (&target == &source) {
    target.initialised = 1;
    return;
  }
  target.entries = source.entries;
  target.info = source.info;
  target.ordered = source.ordered;
  target.initialised = 1;
}

// Swapping with an empty vector releases the storage itself, not only the elements; the other
// fields are left as they are.
void delete_zmatrix(zmatrix& z) { std::vector<zmatrix_entry>().swap(z.entries); }

bool zmat_eq_zmat(const zmatrix& a, const zmatrix& b) {
  if (a.entries.size() != b.entries.size()) return false;
  // A difference of exactly the tolerance still counts as equal. Labels, indices and titles are
  // not compared.
  auto differ = [](float x, float y) { return std::fabs(x - y) > equality_tolerance; };
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    const zmatrix_entry& p = a.entries[k];
    const zmatrix_entry& q = b.entries[k];
    const std::int64_t sum_p = std::int64_t{p.bond_to} + p.angle_to + p.dihedral_to;
    const std::int64_t sum_q = std::int64_t{q.bond_to} + q.angle_to + q.dihedral_to;
    if (sum_p != sum_q) return false;
    if (differ(p.bond, q.bond) || differ(p.angle, q.angle) || differ(p.dihedral, q.dihedral)) return false;
  }
  return true;
}

bool zmat_neq_zmat(const zmatrix& a, const zmatrix& b) { return !zmat_eq_zmat(a, b); }

// Row accessors -------------------------------------------------------------------------

std::int32_t get_num_entries(const zmatrix& z) { return static_cast<std::int32_t>(z.entries.size()); }

info_text set_zmatrix_info(zmatrix& z, std::optional<std::string_view> text) {
  if (text) z.info = *text;
  return z.info;
}

label_text set_one_atom_label(zmatrix& z, std::int32_t k, std::optional<std::string_view> label) {
  zmatrix_entry& e = row_of(z, k);
  if (label) e.label = *label;
  return e.label;
}

std::vector<label_text> get_all_atom_labels(const zmatrix& z) {
  std::vector<label_text> labels;
  labels.reserve(z.entries.size());
  for (const zmatrix_entry& e : z.entries) labels.push_back(e.label);
  return labels;
}

std::vector<label_text> set_atom_labels(zmatrix& z, std::span<const std::int32_t> rows,
                                        std::optional<std::span<const std::string_view>> labels) {
  std::vector<label_text> result;
  result.reserve(rows.size());
  // An absent or empty label list only reads. Labels are used cyclically: rows {1, 2, 3} with
  // labels {"C", "H"} set C, H, C.
  const bool setting = labels && !labels->empty();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    zmatrix_entry& e = row_of(z, rows[j]);
    if (setting) e.label = (*labels)[j % labels->size()];
    result.push_back(e.label);
  }
  return result;
}

namespace {

// The general accessors over one field family: for each listed row, the
// field of the kind (selected by `field`) is set from the values when given
// and read back; a kind outside 1..3 reads as 0 and sets nothing.
template <class T, class Field>
std::vector<T> set_general(zmatrix& z, std::span<const std::int32_t> rows, std::span<const std::int32_t> kinds,
                           std::optional<std::span<const T>> values, Field field) {
  std::vector<T> result;
  result.reserve(rows.size());
  const bool setting = values && !values->empty();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    zmatrix_entry& e = row_of(z, rows[j]);
    // Kinds and values cycle like the labels in set_atom_labels; with no kinds every row reads as
    // 0. Example: rows {4, 4, 4} with kinds {kind_bond, kind_angle, kind_dihedral} read the three
    // partners of row 4.
    const std::int32_t kind = kinds.empty() ? 0 : kinds[j % kinds.size()];
    T* target = field(e, kind);
    if (!target) {
      result.push_back(T(0));
      continue;
    }
    if (setting) *target = (*values)[j % values->size()];
    result.push_back(*target);
  }
  return result;
}

}  // namespace

std::vector<std::int32_t> set_zmatrix_conn_general(zmatrix& z, std::span<const std::int32_t> rows,
                                                   std::span<const std::int32_t> kinds,
                                                   std::optional<std::span<const std::int32_t>> values) {
  return set_general<std::int32_t>(z, rows, kinds, values, [](zmatrix_entry& e, std::int32_t kind) -> std::int32_t* {
    switch (kind) {
      case kind_bond: return &e.bond_to;
      case kind_angle: return &e.angle_to;
      case kind_dihedral: return &e.dihedral_to;
      default: return nullptr;
    }
  });
}

std::vector<float> set_zmatrix_param_general(zmatrix& z, std::span<const std::int32_t> rows,
                                             std::span<const std::int32_t> kinds,
                                             std::optional<std::span<const float>> values) {
  return set_general<float>(z, rows, kinds, values, [](zmatrix_entry& e, std::int32_t kind) -> float* {
    switch (kind) {
      case kind_bond: return &e.bond;
      case kind_angle: return &e.angle;
      case kind_dihedral: return &e.dihedral;
      default: return nullptr;
    }
  });
}

float set_zmatrix_single_param(zmatrix& z, std::int32_t k, std::int32_t kind, std::optional<float> value) {
  const std::int32_t rows[] = {k};
  const std::int32_t kinds[] = {kind};
  std::optional<std::span<const float>> values;
  // The array is always filled so the span can be formed, but it is passed only when a value is
  // given; otherwise the call only reads.
  const float v[] = {value.value_or(0.0f)};
  if (value) values = std::span<const float>(v);
  return set_zmatrix_param_general(z, rows, kinds, values)[0];
}

// Text format -------------------------------------------------------------------------------

void print_zmatrix(std::int32_t unit, const zmatrix& z) {
  runtime::write_record(unit, z.info.is_blank() ? untitled : z.info.trimmed());
  // The count covers every row, but only rows with an index above 0 are written, so a partial
  // z-matrix shows fewer rows than its count.
  runtime::write_record(unit, digits(static_cast<std::int64_t>(z.entries.size())));
  for (const zmatrix_entry& e : z.entries) {
    if (e.index > 0) runtime::write_record(unit, row_line(e));
  }
  // Always written to standard output, whatever unit the z-matrix went to.
  runtime::write_list(stdout_unit, "Printed ok");
}

void print_zmatrix_to_stdout(const zmatrix& z) { print_zmatrix(stdout_unit, z); }

void open_then_print(std::string_view name, const zmatrix& z) {
  const std::int32_t unit =
      file_functions::detail::open_or_stop(name, "unknown", "ZMATRIX_CLASS :: Unable to open file: ", true);
  runtime::write_whole(unit, [&] { print_zmatrix(unit, z); });
}

zmatrix readzmatrix(std::int32_t unit) {
  runtime::input_source source(unit);
  zmatrix z;
  // The fields of the reading: a row's line leaves those it does not carry
  // (and its empty items) at the values read before.
  std::int32_t bond_to = 0, angle_to = 0, dihedral_to = 0;
  double bond = 0.0, angle = 0.0, dihedral = 0.0;
  enum class stage { title, count, rows } at = stage::title;
  std::int64_t n = 0;
  std::int32_t k = 0;
  std::string record;
  while (runtime::read_record(unit, record, record_length)) {
    const std::string_view text = runtime::trim_left(record);
    // A line whose first non-blank character is # is skipped at every stage, before the title too.
    if (!text.empty() && text.front() == '#') continue;
    if (at == stage::title) {
      z.info = text;
      at = stage::count;
      continue;
    }
    if (at == stage::count) {
      std::int32_t count = 0;
      runtime::list_reader(text).read(count);
      if (count < 0) refuse("ZMATRIX_CLASS :: readzmatrix :: Negative number of rows: " + digits(count));
      n = count;
      z.initialised = 1;
      at = stage::rows;
      // A count of 0 stops reading at once with no rows.
      if (n == 0) break;
      continue;
    }
    ++k;
    std::int32_t pos = 1;
    zmatrix_entry e;
    // The first item is the label; pos is then used, counted from 1, as the place where the
    // numbers begin.
    e.label = string_functions::gettext(text, pos).view();
    runtime::list_reader items(text, static_cast<std::size_t>(pos) - 1);
    // Row 2 reads only the bond pair, row 3 adds the angle pair, and rows from 4 on read all
    // three.
    if (k >= 2) {
      items.read(bond_to);
      items.read(bond);
    }
    if (k >= 3) {
      items.read(angle_to);
      items.read(angle);
    }
    if (k >= 4) {
      items.read(dihedral_to);
      items.read(dihedral);
    }
    e.bond_to = bond_to;
    e.angle_to = angle_to;
    e.dihedral_to = dihedral_to;
    e.index = k;
    e.bond = static_cast<float>(bond);
    // Angles are read in degrees and stored in radians; the bond is kept as read.
    e.angle = static_cast<float>(angle / degrees_per_radian);
    e.dihedral = static_cast<float>(dihedral / degrees_per_radian);
    add_row(z, e);
    // Lines after the declared rows are not read.
    if (k >= n) break;
  }
  // The rows the count declares are all needed: a file that ends before
  // them has lost them.
  if (at == stage::rows && k < n) {
    runtime::io_failure(runtime::input_source::describe() + "the file ends before row " + digits(k + 1) + " of the " +
                        digits(n) + " rows it declares");
  }
  // The rows are kept in file order and not marked as definition-ordered. A file that ends before
  // its count line raises no error and gives no rows.
  z.ordered = 0;
  return z;
}

zmatrix open_then_read(std::string_view name) {
  // Opened with status old, so a missing file stops with the message; the unit is closed after
  // reading.
  const std::int32_t unit =
      file_functions::detail::open_or_stop(name, "old", "ZMATRIX_CLASS :: Unable to find file: ");
  zmatrix z = readzmatrix(unit);
  runtime::close_unit(unit);
  return z;
}

void assign_from_filename(zmatrix& target, std::string_view name) {
  // The old rows are released and both flags cleared before the file is read; the result then
  // replaces the whole target.
  delete_zmatrix(target);
  target.ordered = 0;
  target.initialised = 0;
  target = open_then_read(name);
}

}  // namespace zmatrix_class
