#include "imaging/polysample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace polysample {

namespace {

using image_array::array2d;

// Room for the vertices of any clipping stage.  A stage emits at most two
// vertices per vertex it is given, so the four stages leave at most
// 4 * 2^4 vertices of a quadrilateral, whatever its shape (a convex one
// leaves at most 8), and the first two at most 4 * 2^2.
constexpr int max_vertices = 64;
constexpr int max_column_vertices = 16;

// The least good fraction of a footprint's covered area that counts as data
// when the footprint also covers missing pixels.  A footprint that only
// grazes a good pixel (as exact turns do, their corners lying off the pixel
// edges by rounding amounts) covers a sliver whose area from the squared
// cross product is noise of up to about 1e-8; scaling that up would put the
// neighbour's value in place of a missing pixel.
constexpr double least_good_fraction = 1e-6;

// The least fraction of a footprint's area that must lie in the old frame
// for the footprint to count as inside it, when a missing value is given.
// A footprint that lies outside the frame but touches its edge by rounding
// (as under exact turns of images that are not square) covers a sliver of
// the pixels along the edge; its tiny integral is no data.
constexpr double least_covered_fraction = 1e-6;

// One stage of Sutherland-Hodgman clipping: keeps the part of the polygon
// (u, v) with u >= c (keep_above) or u <= c, writes it to (u_out, v_out) and
// returns its vertex count, 0 when nothing is left.  A vertex on the line is
// inside.  n must be at least 1.
template <bool keep_above>
int lineclip(int n, const double* u, const double* v, double* u_out, double* v_out, double c) {
  auto inside = [c](double w) { return keep_above ? w >= c : w <= c; };
  int count = 0;
  double u_prev = u[n - 1];
  double v_prev = v[n - 1];
  bool prev_inside = inside(u_prev);
  for (int k = 0; k < n; ++k) {
    const double u_this = u[k];
    const double v_this = v[k];
    const bool this_inside = inside(u_this);
    if (prev_inside != this_inside) {
      u_out[count] = c;
      v_out[count] = v_prev + (v_this - v_prev) * (c - u_prev) / (u_this - u_prev);
      ++count;
    }
    if (this_inside) {
      u_out[count] = u_this;
      v_out[count] = v_this;
      ++count;
    }
    u_prev = u_this;
    v_prev = v_this;
    prev_inside = this_inside;
  }
  return count;
}

// Area of a convex polygon as a fan of triangles from the first vertex, each
// triangle's area from Lagrange's identity for the squared cross product, so
// that either orientation gives a positive area.  Fewer than 3 vertices have
// no area.
double convexarea(int n, const double* x, const double* y) {
  double area = 0.0;
  for (int i = 1; i + 1 < n; ++i) {
    const double ax = x[0] - x[i];
    const double ay = y[0] - y[i];
    const double bx = x[0] - x[i + 1];
    const double by = y[0] - y[i + 1];
    const double dot = ax * bx + ay * by;
    const double t = (ax * ax + ay * ay) * (bx * bx + by * by) - dot * dot;
    if (t > 0.0) area += 0.5 * std::sqrt(t);
  }
  return area;
}

// The working state of one resampling call: the old image, the missing-value
// rules in force and the clipping buffers.
class resampler {
 public:
  resampler(const array2d<double>& original, std::optional<double> missing_value, float min_coverage,
            bool intensive)
      : original_(original),
        mx_(original.width()),
        my_(original.height()),
        missing_(missing_value.has_value()),
        missing_value_(missing_value.value_or(0.0)),
        min_fraction_(std::max(least_good_fraction, static_cast<double>(min_coverage))),
        intensive_(intensive) {}

  // The value of the footprint with the corners (x[k], y[k]), k = 0..3, in
  // cyclic order.
  double footprint(const double* x, const double* y) {
    double value = integral(x, y);
    if (intensive_ && (!missing_ || value != missing_value_)) {
      const double area = convexarea(4, x, y);
      value = area > 0.0 ? value / area : no_data();
    }
    return value;
  }

 private:
  double no_data() const { return missing_ ? missing_value_ : 0.0; }
  bool is_missing(double v) const { return missing_ && v == missing_value_; }

  double integral(const double* x, const double* y) {
    for (int k = 0; k < 4; ++k) {
      if (!std::isfinite(x[k]) || !std::isfinite(y[k])) return no_data();
    }
    // Bounding box in whole pixels.
    const double x_min = std::min({x[0], x[1], x[2], x[3]});
    const double x_max = std::max({x[0], x[1], x[2], x[3]});
    const double fx = std::floor(x_min);
    const double cx = std::ceil(x_max);
    const double fy = std::floor(std::min({y[0], y[1], y[2], y[3]}));
    const double cy = std::ceil(std::max({y[0], y[1], y[2], y[3]}));
    if (cx <= 0.0 || fx >= mx_ || cy <= 0.0 || fy >= my_) return no_data();

    // Within one old pixel: no clipping needed.  Here 1 <= cx <= mx and
    // 1 <= cy <= my.
    if (fx == cx - 1.0 && fy == cy - 1.0) {
      const double v = original_(static_cast<std::int32_t>(fx), static_cast<std::int32_t>(fy));
      if (is_missing(v)) return missing_value_;
      return v * convexarea(4, x, y);
    }

    // Only a footprint that reaches past the frame can cover less than its
    // own area.
    const bool past_the_frame = fx < 0.0 || cx > mx_ || fy < 0.0 || cy > my_;

    // The old pixels of the bounding box that lie in the frame.
    const auto x_first = static_cast<std::int32_t>(std::max(fx, 0.0));
    const auto x_end = static_cast<std::int32_t>(std::min(cx, static_cast<double>(mx_)));
    const auto y_first = static_cast<std::int32_t>(std::max(fy, 0.0));
    const auto y_end = static_cast<std::int32_t>(std::min(cy, static_cast<double>(my_)));

    // A stage gives its polygon back unchanged when every vertex is inside,
    // and nothing when every vertex is outside; both are seen from the
    // polygon's extent, and such stages are passed over.
    //
    // The first two stages clip at the sides of a column of old pixels, so
    // each column is clipped once and its piece serves every pixel in it.
    const std::size_t columns = x_end > x_first ? static_cast<std::size_t>(x_end - x_first) : 0;
    if (pieces_.size() < columns) pieces_.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      const double x_low = x_first + static_cast<std::int32_t>(c);
      column_piece& piece = pieces_[c];
      const double* px = x;
      const double* py = y;
      int n = 4;
      if (x_min < x_low) {
        n = lineclip<true>(n, px, py, rcx0_, rcy0_, x_low);
        px = rcx0_;
        py = rcy0_;
      }
      if (n > 0 && x_max > x_low + 1.0) {
        n = lineclip<false>(n, px, py, piece.x, piece.y, x_low + 1.0);
      } else {
        std::copy(px, px + n, piece.x);
        std::copy(py, py + n, piece.y);
      }
      piece.n = n;
      if (n == 0) continue;
      piece.y_min = *std::min_element(piece.y, piece.y + n);
      piece.y_max = *std::max_element(piece.y, piece.y + n);
    }

    double sum = 0.0;
    double good = 0.0;
    double bad = 0.0;
    for (std::int32_t jj = y_first; jj < y_end; ++jj) {
      const double y_low = jj;
      const double y_high = y_low + 1.0;
      for (std::size_t c = 0; c < columns; ++c) {
        const column_piece& piece = pieces_[c];
        if (piece.n == 0 || piece.y_max < y_low || piece.y_min > y_high) continue;
        const double* px = piece.x;
        const double* py = piece.y;
        int n = piece.n;
        if (piece.y_min < y_low) {
          n = lineclip<true>(n, py, px, rcy0_, rcx0_, y_low);
          if (n == 0) continue;
          px = rcx0_;
          py = rcy0_;
        }
        // The third stage adds vertices on y = y_low only, so the piece's
        // extent still tells whether the fourth changes anything.
        if (piece.y_max > y_high) {
          n = lineclip<false>(n, py, px, psy1_, psx1_, y_high);
          if (n == 0) continue;
          px = psx1_;
          py = psy1_;
        }
        const double a = convexarea(n, px, py);
        const double v = original_(x_first + static_cast<std::int32_t>(c), jj);
        if (is_missing(v)) {
          bad += a;
        } else {
          good += a;
          sum += v * a;
        }
      }
    }

    if (!missing_) return sum;
    if (good == 0.0) return missing_value_;
    if (past_the_frame && good + bad < least_covered_fraction * convexarea(4, x, y)) return missing_value_;
    if (bad > 0.0) {
      if (good / (good + bad) < min_fraction_) return missing_value_;
      return ((good + bad) / good) * sum;
    }
    return sum;
  }

  const array2d<double>& original_;
  const std::int32_t mx_;
  const std::int32_t my_;
  const bool missing_;
  const double missing_value_;
  // The least good fraction: the coverage, but never below
  // least_good_fraction.
  const double min_fraction_;
  const bool intensive_;
  // The part of the footprint within one column of old pixels, with the
  // range of its y coordinates.
  struct column_piece {
    int n = 0;
    double y_min = 0.0;
    double y_max = 0.0;
    double x[max_column_vertices];
    double y[max_column_vertices];
  };
  std::vector<column_piece> pieces_;
  double rcx0_[max_vertices];
  double rcy0_[max_vertices];
  double psx1_[max_vertices];
  double psy1_[max_vertices];
};

}  // namespace

void polysamp(const array2d<double>& old_image, std::span<const double> x_nodes, std::span<const double> y_nodes,
              array2d<double>& new_image, std::optional<double> missing_value, bool intensive,
              std::optional<float> coverage) {
  const std::size_t nx = static_cast<std::size_t>(new_image.width());
  const std::size_t ny = static_cast<std::size_t>(new_image.height());
  const std::size_t row = nx + 1;

  float min_coverage = 0.0f;
  if (missing_value) {
    min_coverage = coverage.value_or(0.0f);
  } else if (coverage) {
    runtime::write_list(runtime::stderr_unit,
                        "POLYSAMPLE :: Specifying coverage without specifying' a missing value is meaningless. "
                        "Ignoring this option");
  }
  if (new_image.empty()) return;

  const std::size_t needed = row * (ny + 1);
  if (x_nodes.size() < needed || y_nodes.size() < needed) {
    runtime::write_list(runtime::stderr_unit, "POLYSAMPLE :: Too few nodes for a new image of " + std::to_string(nx) +
                                                  " x " + std::to_string(ny) + ": " + std::to_string(needed) +
                                                  " needed");
    runtime::stop(runtime::exit_error);
  }

  // When the old image is the new image, the results are gathered apart and
  // written to it at the end.
  std::vector<double> aside;
  double* results = new_image.data();
  if (&old_image == &new_image) {
    aside.resize(new_image.size());
    results = aside.data();
  }
  resampler work(old_image, missing_value, min_coverage, intensive);
  const double* xn = x_nodes.data();
  const double* yn = y_nodes.data();
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const std::size_t k = j * row + i;
      const double x[4] = {xn[k], xn[k + 1], xn[k + row + 1], xn[k + row]};
      const double y[4] = {yn[k], yn[k + 1], yn[k + row + 1], yn[k + row]};
      results[j * nx + i] = work.footprint(x, y);
    }
  }
  if (results != new_image.data()) std::copy(aside.begin(), aside.end(), new_image.begin());
}

}  // namespace polysample
