// Geometric transforms of two-dimensional images by area-weighted
// resampling (polysample::polysamp).
//
// Images are image_array::array2d arrays, the first index along x; element
// (x, y) is the unit square [x, x + 1] x [y, y + 1] of the image frame.  A
// missing value, of the image's own element type, marks no-data pixels by
// exact equality; a coverage (single precision) is the least good fraction
// of a footprint for a result that is not missing, and counts only together
// with a missing value: without one it is ignored, silently.
//
// Every transform has a double-precision core; the forms for single-precision
// and 32-bit integer images convert the image exactly to double precision,
// call the core, and convert the result back to the nearest value of their
// type (integers round halves away from zero; results beyond the 32-bit
// range take its nearest end, and a result that is not a number becomes 0).
// A missing value comes back exactly as it was given.
//
// Calling forms: an output-argument form writes into a new image whose
// extents set the output grid; a function form returns a new array with the
// image's extents; an in-place form overwrites the image.  An output with an
// extent of 0 is left untouched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "imaging/image_array.hpp"

namespace image_transforms {

using image_array::array2d;

// A displacement (dx, dy) in old-image pixels.
using displacement_double = std::array<double, 2>;
using displacement_single = std::array<float, 2>;

// Translation --------------------------------------------------------------
// The output grid spans the old frame [0, mx] x [0, my] in nx by ny equal
// pixels, shifted by the displacement: new element (i, j) integrates the old
// image over [i * mx/nx + dx, (i + 1) * mx/nx + dx] x [j * my/ny + dy,
// (j + 1) * my/ny + dy], so the picture moves by -d.  With equal extents each
// result is the area-weighted mean of the pixels under it, and a whole-pixel
// displacement (a, b) gives new(i, j) = old(i + a, j + b) exactly; with other
// extents the image's total is kept rather than its level.  Parts of a
// footprint outside the old frame add nothing, and a footprint wholly outside
// takes the missing value, or 0.  A single-precision displacement is widened
// exactly.

// The core.
void translate_image_real8_sub(const array2d<double>& old_image, const displacement_double& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value = std::nullopt,
                               std::optional<float> coverage = std::nullopt);
void translate_image_realdelta(const array2d<double>& old_image, const displacement_single& displacement,
                               array2d<double>& new_image, std::optional<double> missing_value = std::nullopt,
                               std::optional<float> coverage = std::nullopt);
array2d<double> translate_function(const array2d<double>& image, const displacement_double& displacement,
                                   std::optional<double> missing_value = std::nullopt,
                                   std::optional<float> coverage = std::nullopt);
array2d<double> translate_function_realdelta(const array2d<double>& image, const displacement_single& displacement,
                                             std::optional<double> missing_value = std::nullopt,
                                             std::optional<float> coverage = std::nullopt);
void translate_inplace(array2d<double>& image, const displacement_double& displacement,
                       std::optional<double> missing_value = std::nullopt,
                       std::optional<float> coverage = std::nullopt);
void translate_inplace_realdelta(array2d<double>& image, const displacement_single& displacement,
                                 std::optional<double> missing_value = std::nullopt,
                                 std::optional<float> coverage = std::nullopt);

void translate_image_integer_wrap(const array2d<std::int32_t>& old_image, const displacement_double& displacement,
                                  array2d<std::int32_t>& new_image,
                                  std::optional<std::int32_t> missing_value = std::nullopt,
                                  std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> translate_function_integer_wrap(const array2d<std::int32_t>& image,
                                                      const displacement_double& displacement,
                                                      std::optional<std::int32_t> missing_value = std::nullopt,
                                                      std::optional<float> coverage = std::nullopt);
void translate_inplace_integer_wrap(array2d<std::int32_t>& image, const displacement_double& displacement,
                                    std::optional<std::int32_t> missing_value = std::nullopt,
                                    std::optional<float> coverage = std::nullopt);

void translate_image_real_wrap(const array2d<float>& old_image, const displacement_single& displacement,
                               array2d<float>& new_image, std::optional<float> missing_value = std::nullopt,
                               std::optional<float> coverage = std::nullopt);
array2d<float> translate_function_real_wrap(const array2d<float>& image, const displacement_single& displacement,
                                            std::optional<float> missing_value = std::nullopt,
                                            std::optional<float> coverage = std::nullopt);
void translate_inplace_real_wrap(array2d<float>& image, const displacement_single& displacement,
                                 std::optional<float> missing_value = std::nullopt,
                                 std::optional<float> coverage = std::nullopt);

}  // namespace image_transforms
