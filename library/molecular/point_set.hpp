// Point sets: 3 x N coordinates, one point per column, stored column by
// column (x1, y1, z1, x2, y2, z2, ...).
//
// One container serves every caller that hands coordinates around: the MOL2
// molecule gives its atoms' coordinates in it, the z-matrix code fills it
// from internal coordinates, and the superposition fits one set onto
// another.  Single precision is the system's coordinate type; the double
// precision form serves grids of sampling points that a rotation turns.
// Rows and columns count from 0.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace point_set {

template <class T>
class basic_points {
 public:
  using value_type = T;

  basic_points() = default;
  // n points, all at the origin.
  explicit basic_points(std::size_t n) : values_(3 * n, T(0)) {}
  // The points in the order given: basic_points{{0, 0, 0}, {1, 2, 3}}.
  basic_points(std::initializer_list<std::array<T, 3>> points) {
    values_.reserve(3 * points.size());
    for (const auto& p : points) values_.insert(values_.end(), p.begin(), p.end());
  }

  // Number of points (columns).
  std::size_t size() const { return values_.size() / 3; }
  bool empty() const { return values_.empty(); }
  // Keeps the first points; new points are at the origin.
  void resize(std::size_t n) { values_.resize(3 * n, T(0)); }

  // Coordinate `row` (0 = x, 1 = y, 2 = z) of point `col`.
  T& operator()(std::size_t row, std::size_t col) { return values_[3 * col + row]; }
  const T& operator()(std::size_t row, std::size_t col) const { return values_[3 * col + row]; }

  // The three coordinates of one point, in place.
  std::span<T, 3> column(std::size_t col) { return std::span<T, 3>(values_.data() + 3 * col, 3); }
  std::span<const T, 3> column(std::size_t col) const {
    return std::span<const T, 3>(values_.data() + 3 * col, 3);
  }

  // All 3 N values, column by column.
  std::span<T> values() { return values_; }
  std::span<const T> values() const { return values_; }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }

  friend bool operator==(const basic_points&, const basic_points&) = default;

 private:
  std::vector<T> values_;
};

using points = basic_points<float>;
using points_double = basic_points<double>;

}  // namespace point_set
