#include "imaging/image_transforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "imaging/polysample.hpp"

namespace image_transforms {

namespace {

// The footprint nodes of an nx by ny output grid that spans the old frame
// [0, mx] x [0, my]: node (p, q) at (p * (mx / nx), q * (my / ny)), each ratio
// formed once, in the node order of the resampler (p fastest).
struct node_grid {
  std::vector<double> x;
  std::vector<double> y;
};

node_grid spanning_grid(std::int32_t mx, std::int32_t my, std::int32_t nx, std::int32_t ny) {
  const double x_step = static_cast<double>(mx) / static_cast<double>(nx);
  const double y_step = static_cast<double>(my) / static_cast<double>(ny);
  const std::size_t columns = static_cast<std::size_t>(nx) + 1;
  const std::size_t rows = static_cast<std::size_t>(ny) + 1;
  node_grid grid;
  grid.x.resize(columns * rows);
  grid.y.resize(columns * rows);
  for (std::size_t q = 0; q < rows; ++q) {
    const double yq = static_cast<double>(q) * y_step;
    for (std::size_t p = 0; p < columns; ++p) {
      grid.x[q * columns + p] = static_cast<double>(p) * x_step;
      grid.y[q * columns + p] = yq;
    }
  }
  return grid;
}

displacement_double widened(const displacement_single& d) {
  return {static_cast<double>(d[0]), static_cast<double>(d[1])};
}

template <class T>
std::optional<double> widened(std::optional<T> missing_value) {
  if (!missing_value) return std::nullopt;
  return static_cast<double>(*missing_value);
}

// An exact double-precision copy of an integer or single-precision image.
template <class T>
array2d<double> widened(const array2d<T>& image) {
  array2d<double> wide(image.width(), image.height());
  std::transform(image.begin(), image.end(), wide.begin(), [](T v) { return static_cast<double>(v); });
  return wide;
}

// The nearest 32-bit integer, halves away from zero; beyond the range its
// nearest end; not a number 0.
std::int32_t nearest_integer(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

template <class T>
T narrowed(double v) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return nearest_integer(v);
  } else {
    return static_cast<T>(v);
  }
}

// Writes a double-precision result of the target's extents into it.
template <class T>
void store(const array2d<double>& result, array2d<T>& target) {
  std::transform(result.begin(), result.end(), target.begin(), [](double v) { return narrowed<T>(v); });
}

// The function forms: a new array of the image's extents, written by the
// matching output-argument form.
template <class T, class Form>
array2d<T> returned(const array2d<T>& image, Form output_form) {
  array2d<T> result(image.width(), image.height());
  output_form(result);
  return result;
}

// A converting form: the image widened exactly, the double-precision core
// run onto a result of the new image's extents, the result narrowed into the
// new image.  new_image may be old_image.
template <class T, class Core>
void converted(const array2d<T>& old_image, array2d<T>& new_image, std::optional<T> missing_value, Core core) {
  if (new_image.empty()) return;
  const array2d<double> old_wide = widened(old_image);
  array2d<double> result(new_image.width(), new_image.height());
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

}  // namespace

// Translation --------------------------------------------------------------

void translate_image_real8_sub(const array2d<double>& old_image, const displacement_double& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value,
                               std::optional<float> coverage) {
  if (new_image.empty()) return;
  node_grid nodes = spanning_grid(old_image.width(), old_image.height(), new_image.width(), new_image.height());
  for (double& x : nodes.x) x += displacement[0];
  for (double& y : nodes.y) y += displacement[1];
  polysample::polysamp(old_image, nodes.x, nodes.y, new_image, missing_value, false,
                       missing_value ? coverage : std::nullopt);
}

void translate_image_realdelta(const array2d<double>& old_image, const displacement_single& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value,
                               std::optional<float> coverage) {
  translate_image_real8_sub(old_image, widened(displacement), new_image, missing_value, coverage);
}

array2d<double> translate_function(const array2d<double>& image, const displacement_double& displacement,
                                   std::optional<double> missing_value, std::optional<float> coverage) {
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
  translate_image_real8_sub(image, displacement, image, missing_value, coverage);
}

void translate_inplace_realdelta(array2d<double>& image, const displacement_single& displacement,
                                 std::optional<double> missing_value, std::optional<float> coverage) {
  translate_image_real8_sub(image, widened(displacement), image, missing_value, coverage);
}

void translate_image_integer_wrap(const array2d<std::int32_t>& old_image, const displacement_double& displacement,
                                  array2d<std::int32_t>& new_image, std::optional<std::int32_t> missing_value,
                                  std::optional<float> coverage) {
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
  translate_converted(image, displacement, image, missing_value, coverage);
}

void translate_image_real_wrap(const array2d<float>& old_image, const displacement_single& displacement,
                               array2d<float>& new_image, std::optional<float> missing_value,
                               std::optional<float> coverage) {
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

}  // namespace image_transforms
