// Z-matrices: one residue in internal coordinates.
//
// A zmatrix is a list of rows, one per atom in the order in which the atoms
// are defined.  Row k places its atom by a bond length to an earlier row
// (bond_to), the bond angle at that atom towards a second earlier row
// (angle_to) and the dihedral angle towards a third (dihedral_to).  In a
// finished z-matrix row 1 has no partners, row 2 only bond_to = 1, row 3
// bond_to and angle_to, every later row all three, and partners are always
// earlier rows, so the rows can be rebuilt into coordinates in order.  Values
// a row does not use are 0.  Angles are held in radians; all values are
// single precision.
//
// The module builds z-matrices from coordinates and a connectivity (makeint,
// and per residue of a MOL2 molecule), rebuilds coordinates from them
// (makexyz_rasmol), refits a z-matrix to new coordinates keeping its
// partners, and reads and writes the z-matrix text format:
//   line 1     the title (blank: "Written from ZMATRIX_CLASS")
//   line 2     the row count n
//   n lines    label (6 columns; a blank label shows the row number),
//              bond_to (5), bond length (10.5), angle_to (5), angle in
//              degrees (12.5), dihedral_to (5), dihedral in degrees (12.5)
// Each write is followed by the line " Printed ok" on standard output.
//
// Faults end the program: messages go to standard error, and the stop has
// exit status 1 (numbers that cannot be read: the runtime's failure, exit
// status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "molecular/point_set.hpp"
#include "runtime/text.hpp"

namespace cartesian_class {
struct conn;
}
namespace mol2_class {
struct mol2_object;
}

namespace zmatrix_class {

using label_text = runtime::fixed_text<6>;
using info_text = runtime::fixed_text<180>;

// Partner and value kinds of the general row accessors.
inline constexpr std::int32_t kind_bond = 1;
inline constexpr std::int32_t kind_angle = 2;
inline constexpr std::int32_t kind_dihedral = 3;

struct zmatrix_entry {
  std::int32_t bond_to = 0;      // row of the bonded atom; 0 = none
  std::int32_t angle_to = 0;     // third atom of the bond angle, which lies at bond_to; 0 = none
  std::int32_t dihedral_to = 0;  // fourth atom of the dihedral angle; 0 = none
  std::int32_t index = 0;        // the row's own number; 0 = not defined
  float bond = 0.0f;             // bond length
  float angle = 0.0f;            // bond angle, radians
  float dihedral = 0.0f;         // dihedral angle, radians, signed
  label_text label;              // atom label
};

struct zmatrix {
  std::vector<zmatrix_entry> entries;  // the rows
  info_text info;                      // title; blank = none
  std::int32_t ordered = 0;            // 1 once makeint has put the rows in definition order
  std::int32_t initialised = 0;        // 1 once rows were allocated by makeint, a reader or a copy
};

// Construction ----------------------------------------------------------------

// The z-matrix of the n points of xyz (column a = atom a) with the neighbour
// lists conn (conn[a - 1] lists atom a's bonded atoms).  order gives the
// atoms in the order they are defined (absent: 1, 2, ..., n) and must hold
// every atom once; labels[a - 1], cut to 6 characters, labels atom a (absent:
// blank labels).  The rows come out in definition order.  Each atom is bonded
// to its highest-numbered neighbour already defined; the angle partner is the
// highest-numbered defined neighbour of that atom that does not make the
// angle straight within 5 degrees; the dihedral partner is a further defined
// neighbour of the bonded atom, or else one of the angle partner.  An atom
// that finds no partner ends the program with a connectivity error that
// shows the z-matrix built so far.
zmatrix makeint(const point_set::points& xyz, std::span<const cartesian_class::conn> conn,
                std::optional<std::span<const std::int32_t>> order = std::nullopt,
                std::optional<std::span<const std::string_view>> labels = std::nullopt);

// The z-matrix of substructure s of the molecule: atoms in id order, defined
// in the residue's file order (so the rows follow the file), labelled by the
// atom names, titled after the molecule's name and comment.
zmatrix mol2_to_zmatrix(const mol2_class::mol2_object& mol, std::int32_t s = 1);
// z = the z-matrix of the molecule's first substructure.
void assign_from_mol2(zmatrix& z, const mol2_class::mol2_object& mol);

// Geometry --------------------------------------------------------------------

using point = std::span<const float, 3>;

// |p2 - p1|, in single precision.
float bond_distance(point p1, point p2);
// The angle at p2 between p1 and p3, radians (0 to pi; 0 for a zero arm).
float bond_angle(point p1, point p2, point p3);
// The signed torsion angle of p1, p2, p3, p4 about the p2-p3 axis, radians;
// 0 when three of the points lie on one line.
float dihedral(point p1, point p2, point p3, point p4);

// Coordinates -------------------------------------------------------------------

// Writes the point of row k into column k of xyz for every row, in a
// standard frame: row 1 at the origin, row 2 on the positive z axis, row 3
// in the xz plane.  Other columns are left alone.  Rows whose partners are
// not earlier rows, and an array with fewer columns than rows, are refused;
// bond and angle partners closer than 0.01 end the program with
// "Error! Atoms i and j are coincident" (points already written stay).
void makexyz_rasmol(point_set::points& xyz, const zmatrix& z);

// Refit to a template -----------------------------------------------------------

// The template with its bond lengths, angles and dihedrals measured anew on
// xyz (column k = the atom of row k), keeping its partners, labels and
// title.  A column count that differs from the row count is reported on
// standard error and the refit goes on over the rows that have a point.
zmatrix zmatrix_from_template(const zmatrix& templ, const point_set::points& xyz);
// The same on the coordinates of substructure s of the molecule (atom-id
// order), titled after the molecule.
zmatrix zmatrix_from_template_mol2(const zmatrix& templ, const mol2_class::mol2_object& mol, std::int32_t s = 1);

// Copying, comparison, release --------------------------------------------------

// target = source: rows, title and ordered flag copied; initialised := 1.
void assign_from_zmatrix(zmatrix& target, const zmatrix& source);
// Releases the rows; title and flags stay.
void delete_zmatrix(zmatrix& z);
// Equal row counts and, row by row, equal sums bond_to + angle_to +
// dihedral_to and bond, angle and dihedral within 5.0e-5 (a difference that
// is not a number does not count).  Labels, index, title and flags are not
// compared.
bool zmat_eq_zmat(const zmatrix& a, const zmatrix& b);
bool zmat_neq_zmat(const zmatrix& a, const zmatrix& b);

inline bool operator==(const zmatrix& a, const zmatrix& b) { return zmat_eq_zmat(a, b); }
inline bool operator!=(const zmatrix& a, const zmatrix& b) { return zmat_neq_zmat(a, b); }

// Row accessors -------------------------------------------------------------------
// Rows are numbered from 1.  A row number outside the z-matrix is refused
// with "ZMATRIX_CLASS :: Row does not exist: " and a stop.  A setter stores
// what it is given and returns what is now stored.

std::int32_t get_num_entries(const zmatrix& z);
info_text set_zmatrix_info(zmatrix& z, std::optional<std::string_view> text = std::nullopt);
label_text set_one_atom_label(zmatrix& z, std::int32_t k, std::optional<std::string_view> label = std::nullopt);
std::vector<label_text> get_all_atom_labels(const zmatrix& z);
// Row rows[j] gets labels[j mod p] (a shorter list is used over again);
// returns the labels of the rows listed.  An empty list of labels sets
// nothing.
std::vector<label_text> set_atom_labels(zmatrix& z, std::span<const std::int32_t> rows,
                                        std::optional<std::span<const std::string_view>> labels = std::nullopt);
// Element j works on row rows[j] with kind kinds[j mod q] (1 bond_to, 2
// angle_to, 3 dihedral_to) and, when given, stores values[j mod u].  A kind
// outside 1..3 (or no kinds) changes nothing and reads as 0; an empty list
// of values sets nothing.
std::vector<std::int32_t> set_zmatrix_conn_general(
    zmatrix& z, std::span<const std::int32_t> rows, std::span<const std::int32_t> kinds,
    std::optional<std::span<const std::int32_t>> values = std::nullopt);
// The same for the values: 1 bond, 2 angle, 3 dihedral (radians).
std::vector<float> set_zmatrix_param_general(zmatrix& z, std::span<const std::int32_t> rows,
                                             std::span<const std::int32_t> kinds,
                                             std::optional<std::span<const float>> values = std::nullopt);
float set_zmatrix_single_param(zmatrix& z, std::int32_t k, std::int32_t kind,
                               std::optional<float> value = std::nullopt);

// Text format ---------------------------------------------------------------------

// Writes the z-matrix on the unit (rows whose index is 0 are left out; the
// count still counts them), then " Printed ok" on standard output.
void print_zmatrix(std::int32_t unit, const zmatrix& z);
void print_zmatrix_to_stdout(const zmatrix& z);
// Creates the file, or rewrites it from its start, and writes the z-matrix.
void open_then_print(std::string_view name, const zmatrix& z);
// Reads a z-matrix from the unit's current record on.  Records are cut to
// 200 characters and left-adjusted; those that then begin with "#" are
// passed over.  The first is the title, the second the row count, the next
// ones the rows.  A file that ends before the count's last row is the
// input/output failure (exit status 2), with a message naming the file and
// its last line; one that ends before its count gives no rows.
zmatrix readzmatrix(std::int32_t unit);
zmatrix open_then_read(std::string_view name);
// target = the z-matrix read from the named file.
void assign_from_filename(zmatrix& target, std::string_view name);

}  // namespace zmatrix_class
