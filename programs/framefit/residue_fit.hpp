// The core of framefit: fitting residues to z-matrix templates, and filing
// them under locations.
//
// Templates are made from residues, numbered in the order they were made and
// never changed.  A residue is tried against the templates with as many rows
// as it has atoms, in creation order; each try superimposes the template's
// rebuilt coordinates on the residue as they are and inverted through the
// origin, keeps the better fit (a tie goes to the fit as is) and accepts it
// when the fit value is at most rsd.  When none is accepted, one new template
// is made from the residue itself and tried; when even that fails, a notice
// is printed and the residue is recorded with the template number
// nsub + 1.
//
// A location is a place in space named by the centre of the residue that
// made it.  A residue matches every location whose centre lies within
// locationtol of its own, as the sum of the absolute coordinate
// differences; the locations are visited in creation order, and the search
// stops at the first matching location that already lists the residue's
// template.  A spatial index of cells of about locationtol hands out the
// same candidates, in the same order, as a scan of every location.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/variable_array.hpp"
#include "molecular/mol2_class.hpp"
#include "molecular/point_set.hpp"
#include "molecular/quaternion_class.hpp"
#include "molecular/zmatrix_class.hpp"

namespace framefit {

using centre_point = std::array<float, 3>;

struct fit_result {
  std::int32_t template_number = 0;
  quaternion_class::quaternion q;     // improper when the inverted template fits
  std::array<float, 3> t{};           // residue ~ M(q) template + t
  float value = 0.0f;                 // sum of the distances left after the fit
};

class template_store {
 public:
  template_store(const mol2_class::mol2_object& mol, float rsd);

  // Fits residue s, whose points in file order are `reference`; may make a
  // template from it.
  fit_result fit(std::int32_t s, const point_set::points& reference);

  std::size_t size() const { return templates_.size(); }
  // Template k, 1-based.
  const zmatrix_class::zmatrix& zmatrix(std::size_t k) const { return templates_[k - 1].z; }

 private:
  struct entry {
    zmatrix_class::zmatrix z;
    point_set::points model;     // rebuilt coordinates
    point_set::points inverted;  // the same through the origin
  };
  float try_template(const entry& e, const point_set::points& reference, fit_result& result) const;

  const mol2_class::mol2_object& mol_;
  float rsd_;
  std::int32_t nsub_;
  std::vector<entry> templates_;
  // Template places (0-based) by row count, in creation order.
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_size_;
};

// The unweighted mean of the points, summed in order and divided in single
// precision.
centre_point centre(const point_set::points& coords);

struct location_result {
  std::int32_t number = 0;
  std::int32_t count = 0;  // residues at that location with that template
};

class location_table {
 public:
  // room: the number of locations to reserve room for.
  location_table(float locationtol, std::size_t room);

  location_result locate(const centre_point& com, std::int32_t template_number);

 private:
  struct location {
    centre_point com;
    variable_array::allocatable<std::int32_t> zmats;
    variable_array::allocatable<std::int32_t> counts;
  };
  struct cell_key {
    std::int32_t x, y, z;
    friend bool operator==(const cell_key&, const cell_key&) = default;
  };
  struct cell {
    cell_key key{};
    std::int32_t newest = -1;  // the cell's last location made; -1: free slot
  };

  // The cell of a centre, when the centre can be indexed, and where the
  // centre lies within it (0 to 1 along each axis).
  bool cell_of(const centre_point& com, cell_key& key, std::array<double, 3>* place = nullptr) const;
  std::size_t slot_of(const cell_key& key) const;
  void index(std::size_t j);
  void gather(const centre_point& com);

  float tol_;
  double cell_size_ = 0.0;
  enum class search { none, all, grid };
  search mode_ = search::grid;  // none: nothing can match; all: every location is a candidate
  std::vector<location> locations_;
  std::vector<cell> cells_;             // open addressing, size a power of two
  std::size_t used_cells_ = 0;
  std::vector<std::int32_t> older_;     // the location made before it in the same cell; -1: none
  std::vector<std::int32_t> unindexed_; // locations far outside the index's range
  std::vector<std::int32_t> candidates_;
};

}  // namespace framefit
