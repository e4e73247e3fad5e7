/*
 * Translates, rotates and rotationally averages two-dimensional images by resampling. Each
 * geometric path works in bands of 64 output rows. For each band it builds nodes spanning the old
 * frame at the new image's spacing, then moves them: shifted for translation, turned about the old
 * frame's centre for rotation. polysample::polysamp then fills the band from the old image at the
 * moved nodes. Integer and single-precision forms widen the image exactly to double, run the
 * double core, and narrow back, rounding to nearest for integers. Rotational averages add n turns
 * at equal angle steps and divide; with a missing value, terms equal to it are left out of each
 * pixel's count. Function forms allocate a result of the image's extents, or of new_size, and call
 * the output-argument form.
 */
#include "imaging/image_transforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "imaging/polysample.hpp"
#include "molecular/point_set.hpp"
#include "molecular/rotmatrix_class.hpp"
#include "runtime/list_io.hpp"
#include "runtime/stop.hpp"
#include "runtime/units.hpp"

namespace image_transforms {

namespace {

// The footprint nodes of output rows first .. first + rows - 1 of an nx by
// ny grid that spans the old frame [0, mx] x [0, my]: node (p, q) at
// (p * (mx / nx), q * (my / ny)), each ratio formed once, for q = first ..
// first + rows, in the node order of the resampler (p fastest).
struct node_grid {
  // x coordinates of the nodes, nx + 1 per node row, for rows + 1 node rows.
  std::vector<double> x;
  // y coordinates, in the same order as x.
  std::vector<double> y;
};

void spanning_nodes(std::int32_t mx, std::int32_t my, std::int32_t nx, std::int32_t ny, std::int32_t first,
                    std::int32_t rows, node_grid& grid) {
  // The steps are old extent over new extent, in old-pixel units. Example: old 100 by 50 and new
  // 200 by 100 give steps 0.5 and 0.5. The band first = 64, rows = 36 then has 37 node rows, with
  // y from 32 to 50 and x from 0 to 100.
  const double x_step = static_cast<double>(mx) / static_cast<double>(nx);
  const double y_step = static_cast<double>(my) / static_cast<double>(ny);
  const std::size_t columns = static_cast<std::size_t>(nx) + 1;
  const std::size_t node_rows = static_cast<std::size_t>(rows) + 1;
  // Both vectors are resized to this band and every entry is then overwritten, so one grid is
  // reused across bands of different heights.
  grid.x.resize(columns * node_rows);
  grid.y.resize(columns * node_rows);
  for (std::size_t r = 0; r < node_rows; ++r) {
    // The node row index is first + r, not r. The edge two bands share is therefore computed from
    // the same product, and equals the one a whole grid would give.
    const double yq = static_cast<double>(static_cast<std::size_t>(first) + r) * y_step;
    for (std::size_t p = 0; p < columns; ++p) {
      grid.x[r * columns + p] = static_cast<double>(p) * x_step;
      grid.y[r * columns + p] = yq;
    }
  }
}

// Output rows resampled together.  The nodes of one band are made, moved
// and resampled before the next, so the nodes of a whole grid are never held
// at once; every output pixel depends on its own four nodes only, so the
// result is the same as from the whole grid in one call.
constexpr std::int32_t band_rows = 64;

// Resamples the old image onto the new one through the spanning grid of the
// new image's extents, each node moved by place(nodes) first.  The missing
// value is passed when given, with the coverage when both are.  new_image
// may be old_image.
template <class Place>
void resample_spanning(const array2d<double>& old_image, array2d<double>& new_image,
                       std::optional<double> missing_value, std::optional<float> coverage, Place place) {
  // An empty new image has nx or ny 0, and a step of old extent over 0 would follow; nothing is
  // written.
  if (new_image.empty()) return;
  const std::int32_t nx = new_image.width();
  const std::int32_t ny = new_image.height();
  // In place the old image is read to the last band, so the bands are
  // gathered apart.
  array2d<double> aside;
  const bool in_place = &old_image == &new_image;
  // aside has the new extents; results points at the storage that gathers the bands.
  if (in_place) aside = array2d<double>(nx, ny);
  double* results = in_place ? aside.data() : new_image.data();
  node_grid nodes;
  array2d<double> band;
  // Example: ny = 150 gives bands starting at 0, 64 and 128, with 64, 64 and 22 rows.
  for (std::int32_t first = 0; first < ny; first += band_rows) {
    const std::int32_t rows = std::min(band_rows, ny - first);
    spanning_nodes(old_image.width(), old_image.height(), nx, ny, first, rows, nodes);
    // place moves the band's nodes into the old image's frame, by a shift or a turn.
    place(nodes);
    // The band is reallocated only when its height changes: for the first band, and for a shorter
    // last one.
    if (band.height() != rows) band = array2d<double>(nx, rows);
    polysample::polysamp(old_image, nodes.x, nodes.y, band, missing_value, false,
                         missing_value ? coverage : std::nullopt);
    // Storage is x fastest, so output rows first to first + rows - 1 form one contiguous run
    // starting at element first * nx.
    std::copy(band.begin(), band.end(), results + static_cast<std::size_t>(first) * static_cast<std::size_t>(nx));
  }
  // Only after the last band has read old_image is the gathered result moved into it.
  if (in_place) new_image = std::move(aside);
}

displacement_double widened(const displacement_single& d) {
  // Single-precision components convert to double exactly.
  return {static_cast<double>(d[0]), static_cast<double>(d[1])};
}

template <class T>
std::optional<double> widened(std::optional<T> missing_value) {
  // An absent missing value stays absent; a given one widens exactly.
  if (!missing_value) return std::nullopt;
  return static_cast<double>(*missing_value);
}

// An exact double-precision copy of an integer or single-precision image.
template <class T>
array2d<double> widened(const array2d<T>& image) {
  // Every int32 and every float value is exactly representable as a double, so the widening loses
  // nothing.
  array2d<double> wide(image.width(), image.height());
  std::transform(image.begin(), image.end(), wide.begin(), [](T v) { return static_cast<double>(v); });
  return wide;
}

// The nearest 32-bit integer, halves away from zero; beyond the range its
// nearest end; not a number 0.
std::int32_t nearest_integer(double v) {
  if (std::isnan(v)) return 0;
  // std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3. A value of 3e9 then
  // gives the int32 maximum.
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

template <class T>
T narrowed(double v) {
  // Integer targets round to nearest through nearest_integer; float targets take the plain
  // double-to-float conversion.
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return nearest_integer(v);
  } else {
    return static_cast<T>(v);
  }
}

// Writes a double-precision result of the target's extents into it.
template <class T>
void store(const array2d<double>& result, array2d<T>& target) {
  // The target must have the result's extents, since the transform walks the result's elements in
  // storage order and writes the target in step.
  std::transform(result.begin(), result.end(), target.begin(), [](double v) { return narrowed<T>(v); });
}

// The function forms: a new array of the given extents, or of the image's,
// written by the matching output-argument form.
template <class T, class Form>
array2d<T> returned(std::int32_t width, std::int32_t height, Form output_form) {
  array2d<T> result(width, height);
  output_form(result);
  return result;
}

template <class T, class Form>
array2d<T> returned(const array2d<T>& image, Form output_form) {
  // The function forms that keep the image's extents use this overload. The resize forms pass
  // new_size to the width-and-height overload.
  return returned<T>(image.width(), image.height(), output_form);
}

// A converting form: the image widened exactly, the double-precision core
// run onto a result of the new image's extents, the result narrowed into the
// new image.  new_image may be old_image.
template <class T, class Core>
void converted(const array2d<T>& old_image, array2d<T>& new_image, std::optional<T> missing_value, Core core) {
  // An empty new image is left as it is, and nothing is read.
  if (new_image.empty()) return;
  // The old image is copied out in full before store writes new_image, which is what lets
  // new_image be old_image.
  const array2d<double> old_wide = widened(old_image);
  array2d<double> result(new_image.width(), new_image.height());
  // The missing value reaches the core in double, so it compares with the widened pixels exactly
  // as it would in the original type.
  core(old_wide, result, widened(missing_value));
  store(result, new_image);
}

template <class T>
void translate_converted(const array2d<T>& old_image, const displacement_double& displacement,
                         array2d<T>& new_image, std::optional<T> missing_value, std::optional<float> coverage) {
  converted(old_image, new_image, missing_value,
            [&](const array2d<double>& old_wide, array2d<double>& result, std::optional<double> missing_wide) {
              translate_image_real8_sub(old_wide, displacement, result, missing_wide, coverage);
            });
}

// Turns every node by the rotation about the centre (cx, cy): moved to the
// centre, multiplied as the columns of a 3 x N point set (z = 0), and moved
// back.  The points go through the rotation a block at a time, so that no
// second copy of all the nodes is made.
void turn_about(node_grid& nodes, const rotmatrix_class::rotmatrix& turn, double cx, double cy) {
  // Example: 10000 nodes go through the rotation in nine blocks of 1024 and one of 784.
  constexpr std::size_t block = 1024;
  const std::size_t total = nodes.x.size();
  point_set::points_double points;
  for (std::size_t start = 0; start < total; start += block) {
    const std::size_t count = std::min(block, total - start);
    // points is resized per block, so the last, shorter block holds only count columns.
    points.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      points(0, k) = nodes.x[start + k] - cx;
      points(1, k) = nodes.y[start + k] - cy;
      points(2, k) = 0.0;
    }
    // The turn is applied to this block's points in place, and the results are read back from the
    // same columns.
    rotmatrix_class::rrotm(turn, points);
    for (std::size_t k = 0; k < count; ++k) {
      nodes.x[start + k] = points(0, k) + cx;
      nodes.y[start + k] = points(1, k) + cy;
    }
  }
}

template <class T>
void rotate_converted(const array2d<T>& old_image, double angle, array2d<T>& new_image,
                      std::optional<T> missing_value, std::optional<float> coverage) {
  converted(old_image, new_image, missing_value,
            [&](const array2d<double>& old_wide, array2d<double>& result, std::optional<double> missing_wide) {
              rotate_image_real8_sub(old_wide, angle, result, missing_wide, coverage);
            });
}

// Rotational averages.  Fewer than one rotation has no mean.
void check_rotations(std::int32_t n) {
  // n must be at least 1: turn_angle divides by n, and divide uses n as the divisor.
  if (n >= 1) return;
  // The message names the rejected count, and the run then stops with the error status.
  runtime::write_list(runtime::stderr_unit,
                      "IMAGE_TRANSFORMS :: The number of rotations must be at least 1, not " + std::to_string(n));
  runtime::stop(runtime::exit_error);
}

// The angle of turn k of n: k * (2 / n) * pi, with pi to 15 digits.
double turn_angle(std::int32_t k, std::int32_t n) {
  // Example: n = 4 gives a step of pi/2 and turns 0, pi/2, pi and 3pi/2. The callers loop k below
  // n, so a full turn is not added again.
  const double step = (2.0 / static_cast<double>(n)) * 3.14159265358979;
  return static_cast<double>(k) * step;
}

// Adds turns first .. n - 1 of the old image, each resampled onto the grid
// of sum, to sum.
void add_turns(const array2d<double>& old_image, std::int32_t n, std::int32_t first, array2d<double>& sum) {
  // turned is refilled by each rotation before it is added, so one buffer serves every turn.
  array2d<double> turned(sum.width(), sum.height());
  for (std::int32_t k = first; k < n; ++k) {
    // Without a missing value, every pixel of each turn is added to the sum.
    rotate_image_real8_sub(old_image, turn_angle(k, n), turned);
    std::transform(sum.begin(), sum.end(), turned.begin(), sum.begin(), std::plus<double>());
  }
}

void divide(array2d<double>& sum, std::int32_t n) {
  const double divisor = static_cast<double>(n);
  // Every pixel is divided by the same n, since each received exactly n terms.
  for (double& v : sum) v = v / divisor;
}

// A missing-aware running sum: per pixel the sum of the terms with data and
// their count.  A pixel without a term yet holds its start value (the
// missing value, or the image's own missing pixel); its first term replaces
// that value, every later one is added to the sum.
struct counted_sum {
  // Per-pixel sum of the terms with data, or the start value while the count is 0.
  array2d<double> sum;
  // Per-pixel number of terms with data.
  array2d<std::int32_t> count;
};

void add_turns(const array2d<double>& old_image, std::int32_t n, std::int32_t first, double missing_value,
               std::optional<float> coverage, counted_sum& total) {
  array2d<double> turned(total.sum.width(), total.sum.height());
  for (std::int32_t k = first; k < n; ++k) {
    // Each turn is sampled with the missing value. Pixels that come out equal to it are left out
    // of both the sum and the count.
    rotate_image_real8_sub(old_image, turn_angle(k, n), turned, missing_value, coverage);
    for (std::size_t p = 0; p < turned.size(); ++p) {
      const double t = turned.data()[p];
      if (t == missing_value) continue;
      std::int32_t& count = total.count.data()[p];
      double& sum = total.sum.data()[p];
      // Example: missing -1 and start value -1, with turns giving 5, -1 and 7. The first replaces
      // -1 by 5, the second is skipped, and the third makes 12 with count 2. divide then gives 6.
      sum = (count == 0) ? t : sum + t;
      ++count;
    }
  }
}

// Each pixel with data becomes the mean of its terms (the count taken through
// single precision); one without keeps its start value.
void divide(counted_sum& total) {
  for (std::size_t p = 0; p < total.sum.size(); ++p) {
    const std::int32_t count = total.count.data()[p];
    // A float holds every integer up to 2^24 exactly, so for such counts the single-precision step
    // changes nothing.
    if (count > 0) total.sum.data()[p] = total.sum.data()[p] / static_cast<double>(static_cast<float>(count));
  }
}

// The forms: the missing-aware mean with a missing value, the plain mean
// without one.
void rotave_onto(const array2d<double>& old_image, std::int32_t n, array2d<double>& new_image,
                 std::optional<double> missing_value, std::optional<float> coverage) {
  // A given missing value chooses the counted mean, in which missing terms are left out. Without
  // one, every term counts.
  if (missing_value) {
    rotave_resize_real8_sub(old_image, n, new_image, *missing_value, coverage);
  } else {
    rotave_resize_real8_sub_nomiss(old_image, n, new_image);
  }
}

template <class T>
void rotave_converted(const array2d<T>& old_image, std::int32_t n, array2d<T>& new_image,
                      std::optional<T> missing_value, std::optional<float> coverage) {
  // Checked here as well as in the cores, because converted returns early on an empty new image. A
  // bad n stops the run even then.
  check_rotations(n);
  converted(old_image, new_image, missing_value,
            [&](const array2d<double>& old_wide, array2d<double>& result, std::optional<double> missing_wide) {
              rotave_onto(old_wide, n, result, missing_wide, coverage);
            });
}

}  // namespace

// Translation --------------------------------------------------------------

void translate_image_real8_sub(const array2d<double>& old_image, const displacement_double& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value,
                               std::optional<float> coverage) {
  // Each node moves by +displacement in old-pixel units. With displacement (2, 0), the new pixel
  // whose left node was at x = 0 samples the old image from x = 2, so the picture shifts toward
  // lower x.
  resample_spanning(old_image, new_image, missing_value, coverage, [&](node_grid& nodes) {
    for (double& x : nodes.x) x += displacement[0];
    for (double& y : nodes.y) y += displacement[1];
  });
}

void translate_image_realdelta(const array2d<double>& old_image, const displacement_single& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value,
                               std::optional<float> coverage) {
  // The single-precision displacement is widened exactly, and the double core does the work.
  translate_image_real8_sub(old_image, widened(displacement), new_image, missing_value, coverage);
}

array2d<double> translate_function(const array2d<double>& image, const displacement_double& displacement,
                                   std::optional<double> missing_value, std::optional<float> coverage) {
  // The result takes the image's extents, so the output grid matches the input grid.
  return returned(image, [&](array2d<double>& result) {
    translate_image_real8_sub(image, displacement, result, missing_value, coverage);
  });
}

array2d<double> translate_function_realdelta(const array2d<double>& image, const displacement_single& displacement,
                                             std::optional<double> missing_value, std::optional<float> coverage) {
  return translate_function(image, widened(displacement), missing_value, coverage);
}

void translate_inplace(array2d<double>& image, const displacement_double& displacement,
                       std::optional<double> missing_value, std::optional<float> coverage) {
  // The same array is passed as old and new; resample_spanning gathers the bands aside and moves
  // them in at the end.
  translate_image_real8_sub(image, displacement, image, missing_value, coverage);
}

void translate_inplace_realdelta(array2d<double>& image, const displacement_single& displacement,
                                 std::optional<double> missing_value, std::optional<float> coverage) {
  translate_image_real8_sub(image, widened(displacement), image, missing_value, coverage);
}

void translate_image_integer_wrap(const array2d<std::int32_t>& old_image, const displacement_double& displacement,
                                  array2d<std::int32_t>& new_image, std::optional<std::int32_t> missing_value,
                                  std::optional<float> coverage) {
  // Integer pixels are widened, shifted in double, and rounded back to nearest.
  translate_converted(old_image, displacement, new_image, missing_value, coverage);
}

array2d<std::int32_t> translate_function_integer_wrap(const array2d<std::int32_t>& image,
                                                      const displacement_double& displacement,
                                                      std::optional<std::int32_t> missing_value,
                                                      std::optional<float> coverage) {
  return returned(image, [&](array2d<std::int32_t>& result) {
    translate_image_integer_wrap(image, displacement, result, missing_value, coverage);
  });
}

void translate_inplace_integer_wrap(array2d<std::int32_t>& image, const displacement_double& displacement,
                                    std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  // In place, converted's full widened copy keeps the old pixels readable while the new ones are
  // stored.
  translate_converted(image, displacement, image, missing_value, coverage);
}

void translate_image_real_wrap(const array2d<float>& old_image, const displacement_single& displacement,
                               array2d<float>& new_image, std::optional<float> missing_value,
                               std::optional<float> coverage) {
  // Float pixels and the displacement are widened, and the result is converted back to float.
  translate_converted(old_image, widened(displacement), new_image, missing_value, coverage);
}

array2d<float> translate_function_real_wrap(const array2d<float>& image, const displacement_single& displacement,
                                            std::optional<float> missing_value, std::optional<float> coverage) {
  return returned(image, [&](array2d<float>& result) {
    translate_image_real_wrap(image, displacement, result, missing_value, coverage);
  });
}

void translate_inplace_real_wrap(array2d<float>& image, const displacement_single& displacement,
                                 std::optional<float> missing_value, std::optional<float> coverage) {
  translate_converted(image, widened(displacement), image, missing_value, coverage);
}

// Rotation -----------------------------------------------------------------

void rotate_image_real8_sub(const array2d<double>& old_image, double angle, array2d<double>& new_image,
                            std::optional<double> missing_value, std::optional<float> coverage) {
  // The turn centre is the middle of the old frame; for a 100 by 50 image it is (50, 25).
  const double cx = 0.5 * static_cast<double>(old_image.width());
  const double cy = 0.5 * static_cast<double>(old_image.height());
  const auto turn = rotmatrix_class::coerce_caxis_angle_to_rotmatrix(3, angle);
  // The nodes span the old frame whatever the new extents. A new size therefore changes only how
  // finely the turned old frame is sampled, not how much of it is seen.
  resample_spanning(old_image, new_image, missing_value, coverage,
                    [&](node_grid& nodes) { turn_about(nodes, turn, cx, cy); });
}

array2d<double> rotate_image_real8_fn(const array2d<double>& image, double angle,
                                      std::optional<double> missing_value, std::optional<float> coverage) {
  return returned(image, [&](array2d<double>& result) {
    rotate_image_real8_sub(image, angle, result, missing_value, coverage);
  });
}

array2d<double> rotate_resize_image_real8_fn(const array2d<double>& image, double angle, const image_size& new_size,
                                             std::optional<double> missing_value, std::optional<float> coverage) {
  // new_size[0] is the width and new_size[1] the height of the result.
  return returned<double>(new_size[0], new_size[1], [&](array2d<double>& result) {
    rotate_image_real8_sub(image, angle, result, missing_value, coverage);
  });
}

void rotate_inplace(array2d<double>& image, double angle, std::optional<double> missing_value,
                    std::optional<float> coverage) {
  rotate_image_real8_sub(image, angle, image, missing_value, coverage);
}

void rotate_image_reald_wrap(const array2d<float>& old_image, double angle, array2d<float>& new_image,
                             std::optional<float> missing_value, std::optional<float> coverage) {
  rotate_converted(old_image, angle, new_image, missing_value, coverage);
}

array2d<float> rotate_image_reald_fn(const array2d<float>& image, double angle, std::optional<float> missing_value,
                                     std::optional<float> coverage) {
  return returned(image, [&](array2d<float>& result) {
    rotate_image_reald_wrap(image, angle, result, missing_value, coverage);
  });
}

array2d<float> rotate_resize_image_reald_fn(const array2d<float>& image, double angle, const image_size& new_size,
                                            std::optional<float> missing_value, std::optional<float> coverage) {
  return returned<float>(new_size[0], new_size[1], [&](array2d<float>& result) {
    rotate_image_reald_wrap(image, angle, result, missing_value, coverage);
  });
}

void rotate_inplace_reald_wrap(array2d<float>& image, double angle, std::optional<float> missing_value,
                               std::optional<float> coverage) {
  rotate_converted(image, angle, image, missing_value, coverage);
}

void rotate_image_real_wrap(const array2d<float>& old_image, float angle, array2d<float>& new_image,
                            std::optional<float> missing_value, std::optional<float> coverage) {
  // The float angle is widened exactly before the double-precision turn.
  rotate_converted(old_image, static_cast<double>(angle), new_image, missing_value, coverage);
}

array2d<float> rotate_image_real_fn(const array2d<float>& image, float angle, std::optional<float> missing_value,
                                    std::optional<float> coverage) {
  return rotate_image_reald_fn(image, static_cast<double>(angle), missing_value, coverage);
}

array2d<float> rotate_resize_image_real_fn(const array2d<float>& image, float angle, const image_size& new_size,
                                           std::optional<float> missing_value, std::optional<float> coverage) {
  return rotate_resize_image_reald_fn(image, static_cast<double>(angle), new_size, missing_value, coverage);
}

void rotate_inplace_real_wrap(array2d<float>& image, float angle, std::optional<float> missing_value,
                              std::optional<float> coverage) {
  rotate_converted(image, static_cast<double>(angle), image, missing_value, coverage);
}

void rotate_image_integerd_wrap(const array2d<std::int32_t>& old_image, double angle,
                                array2d<std::int32_t>& new_image, std::optional<std::int32_t> missing_value,
                                std::optional<float> coverage) {
  // Integer pixels go through the double core and are rounded to nearest on the way back.
  rotate_converted(old_image, angle, new_image, missing_value, coverage);
}

array2d<std::int32_t> rotate_image_integerd_fn(const array2d<std::int32_t>& image, double angle,
                                               std::optional<std::int32_t> missing_value,
                                               std::optional<float> coverage) {
  return returned(image, [&](array2d<std::int32_t>& result) {
    rotate_image_integerd_wrap(image, angle, result, missing_value, coverage);
  });
}

array2d<std::int32_t> rotate_resize_image_integerd_fn(const array2d<std::int32_t>& image, double angle,
                                                      const image_size& new_size,
                                                      std::optional<std::int32_t> missing_value,
                                                      std::optional<float> coverage) {
  return returned<std::int32_t>(new_size[0], new_size[1], [&](array2d<std::int32_t>& result) {
    rotate_image_integerd_wrap(image, angle, result, missing_value, coverage);
  });
}

void rotate_inplace_integerd_wrap(array2d<std::int32_t>& image, double angle,
                                  std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  rotate_converted(image, angle, image, missing_value, coverage);
}

void rotate_image_integer_wrap(const array2d<std::int32_t>& old_image, float angle, array2d<std::int32_t>& new_image,
                               std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  rotate_converted(old_image, static_cast<double>(angle), new_image, missing_value, coverage);
}

array2d<std::int32_t> rotate_image_integer_fn(const array2d<std::int32_t>& image, float angle,
                                              std::optional<std::int32_t> missing_value,
                                              std::optional<float> coverage) {
  return rotate_image_integerd_fn(image, static_cast<double>(angle), missing_value, coverage);
}

array2d<std::int32_t> rotate_resize_image_integer_fn(const array2d<std::int32_t>& image, float angle,
                                                     const image_size& new_size,
                                                     std::optional<std::int32_t> missing_value,
                                                     std::optional<float> coverage) {
  return rotate_resize_image_integerd_fn(image, static_cast<double>(angle), new_size, missing_value, coverage);
}

void rotate_inplace_integer_wrap(array2d<std::int32_t>& image, float angle,
                                 std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  rotate_converted(image, static_cast<double>(angle), image, missing_value, coverage);
}

// Rotational averaging -----------------------------------------------------

void rotave_resize_real8_sub_nomiss(const array2d<double>& old_image, std::int32_t n, array2d<double>& new_image) {
  check_rotations(n);
  // The sum starts at 0 on the new image's grid; new_image supplies only its extents, and its
  // values are not read.
  array2d<double> sum(new_image.width(), new_image.height(), 0.0);
  // All n turns, from turn 0, are resampled onto that grid.
  add_turns(old_image, n, 0, sum);
  divide(sum, n);
  // The mean replaces new_image, extents included.
  new_image = std::move(sum);
}

void rotave_resize_real8_sub(const array2d<double>& old_image, std::int32_t n, array2d<double>& new_image,
                             double missing_value, std::optional<float> coverage) {
  check_rotations(n);
  // Every pixel starts at the missing value with count 0. A pixel that gets no term from any turn
  // stays at the missing value.
  counted_sum total{array2d<double>(new_image.width(), new_image.height(), missing_value),
                    array2d<std::int32_t>(new_image.width(), new_image.height(), 0)};
  add_turns(old_image, n, 0, missing_value, coverage, total);
  divide(total);
  new_image = std::move(total.sum);
}

void rotave_real8_sub_nomiss(array2d<double>& image, std::int32_t n) {
  check_rotations(n);
  // The image itself stands as turn 0, so the turns added start at 1 and the divisor is still n.
  array2d<double> sum = image;
  add_turns(image, n, 1, sum);
  divide(sum, n);
  image = std::move(sum);
}

void rotave_real8_sub(array2d<double>& image, std::int32_t n, double missing_value, std::optional<float> coverage) {
  check_rotations(n);
  counted_sum total{image, array2d<std::int32_t>(image.width(), image.height())};
  // The image's own pixels count as turn 0's terms: 1 where the pixel has data, and 0 where it
  // equals the missing value, which it then keeps as its start value.
  std::transform(image.begin(), image.end(), total.count.begin(),
                 [missing_value](double v) { return v != missing_value ? 1 : 0; });
  add_turns(image, n, 1, missing_value, coverage, total);
  divide(total);
  image = std::move(total.sum);
}

array2d<double> rotave_real8_fn(const array2d<double>& image, std::int32_t n, std::optional<double> missing_value,
                                std::optional<float> coverage) {
  // Whether a missing value is given chooses between the plain mean and the counted mean.
  return returned(image, [&](array2d<double>& result) { rotave_onto(image, n, result, missing_value, coverage); });
}

void rotave_integer_inplace_sub(array2d<std::int32_t>& image, std::int32_t n,
                                std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  // In place: converted widens the whole image before any pixel is replaced.
  rotave_converted(image, n, image, missing_value, coverage);
}

void rotave_real_inplace_sub(array2d<float>& image, std::int32_t n, std::optional<float> missing_value,
                             std::optional<float> coverage) {
  rotave_converted(image, n, image, missing_value, coverage);
}

void rotave_integer_sub(const array2d<std::int32_t>& old_image, std::int32_t n, array2d<std::int32_t>& new_image,
                        std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  rotave_converted(old_image, n, new_image, missing_value, coverage);
}

array2d<std::int32_t> rotave_integer_fn(const array2d<std::int32_t>& image, std::int32_t n,
                                        std::optional<std::int32_t> missing_value, std::optional<float> coverage) {
  return returned(image, [&](array2d<std::int32_t>& result) {
    // The result takes the image's extents, and its integer pixels are the rounded means.
    rotave_integer_sub(image, n, result, missing_value, coverage);
  });
}

void rotave_real_sub(const array2d<float>& old_image, std::int32_t n, array2d<float>& new_image,
                     std::optional<float> missing_value, std::optional<float> coverage) {
  rotave_converted(old_image, n, new_image, missing_value, coverage);
}

array2d<float> rotave_real_fn(const array2d<float>& image, std::int32_t n, std::optional<float> missing_value,
                              std::optional<float> coverage) {
  // The result takes the image's extents, and its pixels are the means converted to float.
  return returned(image, [&](array2d<float>& result) { rotave_real_sub(image, n, result, missing_value, coverage); });
}

}  // namespace image_transforms
