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
// image's extents, a resizing function form one with the extents given (a
// negative extent counts as 0); an in-place form overwrites the image.  An
// output with an extent of 0 is left untouched.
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

// Rotation -----------------------------------------------------------------
// The output grid spans the old frame [0, mx] x [0, my] in nx by ny equal
// pixels and is turned by +angle (radians) about the frame's centre
// (mx / 2, my / 2): new element (i, j) integrates the old image over that
// turned square, so the picture turns by -angle.  With equal extents each
// result is the area-weighted mean of the pixels under the turned unit
// square; with other extents the image's total is kept rather than its
// level.  Parts of a footprint outside the old frame add nothing, unscaled,
// and a footprint wholly outside takes the missing value, or 0; with a
// missing value, so does one that reaches into the frame by a rounding
// sliver only, as under exact quarter turns of images that are not square
// (see polysample::polysamp).  The forms
// whose name carries d right after the element type take a double-precision
// angle; the other converting forms take a single-precision angle, widened
// exactly.  An angle that is not a finite number is no rotation: the program
// ends with the rotation matrix's message.

// The extents (width, height) of a resized result.
using image_size = std::array<std::int32_t, 2>;

// The core.
void rotate_image_real8_sub(const array2d<double>& old_image, double angle, array2d<double>& new_image,
                            std::optional<double> missing_value = std::nullopt,
                            std::optional<float> coverage = std::nullopt);
array2d<double> rotate_image_real8_fn(const array2d<double>& image, double angle,
                                      std::optional<double> missing_value = std::nullopt,
                                      std::optional<float> coverage = std::nullopt);
array2d<double> rotate_resize_image_real8_fn(const array2d<double>& image, double angle, const image_size& new_size,
                                             std::optional<double> missing_value = std::nullopt,
                                             std::optional<float> coverage = std::nullopt);
void rotate_inplace(array2d<double>& image, double angle, std::optional<double> missing_value = std::nullopt,
                    std::optional<float> coverage = std::nullopt);

void rotate_image_reald_wrap(const array2d<float>& old_image, double angle, array2d<float>& new_image,
                             std::optional<float> missing_value = std::nullopt,
                             std::optional<float> coverage = std::nullopt);
array2d<float> rotate_image_reald_fn(const array2d<float>& image, double angle,
                                     std::optional<float> missing_value = std::nullopt,
                                     std::optional<float> coverage = std::nullopt);
array2d<float> rotate_resize_image_reald_fn(const array2d<float>& image, double angle, const image_size& new_size,
                                            std::optional<float> missing_value = std::nullopt,
                                            std::optional<float> coverage = std::nullopt);
void rotate_inplace_reald_wrap(array2d<float>& image, double angle, std::optional<float> missing_value = std::nullopt,
                               std::optional<float> coverage = std::nullopt);

void rotate_image_real_wrap(const array2d<float>& old_image, float angle, array2d<float>& new_image,
                            std::optional<float> missing_value = std::nullopt,
                            std::optional<float> coverage = std::nullopt);
array2d<float> rotate_image_real_fn(const array2d<float>& image, float angle,
                                    std::optional<float> missing_value = std::nullopt,
                                    std::optional<float> coverage = std::nullopt);
array2d<float> rotate_resize_image_real_fn(const array2d<float>& image, float angle, const image_size& new_size,
                                           std::optional<float> missing_value = std::nullopt,
                                           std::optional<float> coverage = std::nullopt);
void rotate_inplace_real_wrap(array2d<float>& image, float angle, std::optional<float> missing_value = std::nullopt,
                              std::optional<float> coverage = std::nullopt);

void rotate_image_integerd_wrap(const array2d<std::int32_t>& old_image, double angle,
                                array2d<std::int32_t>& new_image,
                                std::optional<std::int32_t> missing_value = std::nullopt,
                                std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> rotate_image_integerd_fn(const array2d<std::int32_t>& image, double angle,
                                               std::optional<std::int32_t> missing_value = std::nullopt,
                                               std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> rotate_resize_image_integerd_fn(const array2d<std::int32_t>& image, double angle,
                                                      const image_size& new_size,
                                                      std::optional<std::int32_t> missing_value = std::nullopt,
                                                      std::optional<float> coverage = std::nullopt);
void rotate_inplace_integerd_wrap(array2d<std::int32_t>& image, double angle,
                                  std::optional<std::int32_t> missing_value = std::nullopt,
                                  std::optional<float> coverage = std::nullopt);

void rotate_image_integer_wrap(const array2d<std::int32_t>& old_image, float angle, array2d<std::int32_t>& new_image,
                               std::optional<std::int32_t> missing_value = std::nullopt,
                               std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> rotate_image_integer_fn(const array2d<std::int32_t>& image, float angle,
                                              std::optional<std::int32_t> missing_value = std::nullopt,
                                              std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> rotate_resize_image_integer_fn(const array2d<std::int32_t>& image, float angle,
                                                     const image_size& new_size,
                                                     std::optional<std::int32_t> missing_value = std::nullopt,
                                                     std::optional<float> coverage = std::nullopt);
void rotate_inplace_integer_wrap(array2d<std::int32_t>& image, float angle,
                                 std::optional<std::int32_t> missing_value = std::nullopt,
                                 std::optional<float> coverage = std::nullopt);

// Rotational averaging -----------------------------------------------------
// The mean of n copies of the image turned by k * (2.0 / n) * 3.14159265358979
// radians, k = 0 .. n - 1, each rotated as above onto the output grid and
// added pixel by pixel: an image with (nearly) n-fold rotational symmetry.
// With a missing value, a turned copy adds nothing where it holds the missing
// value; each pixel is the mean of the copies that have data there, and a
// pixel without data in any copy takes the missing value.  The in-place
// cores take the image itself as the term of k = 0, not resampled; every
// other form resamples that term too.  n must be at least 1: a smaller n ends
// the program with a message (exit status 1).

// The cores: onto the new image's grid, plain or missing-aware; and in place.
void rotave_resize_real8_sub_nomiss(const array2d<double>& old_image, std::int32_t n, array2d<double>& new_image);
void rotave_resize_real8_sub(const array2d<double>& old_image, std::int32_t n, array2d<double>& new_image,
                             double missing_value, std::optional<float> coverage = std::nullopt);
void rotave_real8_sub_nomiss(array2d<double>& image, std::int32_t n);
void rotave_real8_sub(array2d<double>& image, std::int32_t n, double missing_value,
                      std::optional<float> coverage = std::nullopt);

// The forms: the missing-aware core with a missing value, the plain one
// without.
array2d<double> rotave_real8_fn(const array2d<double>& image, std::int32_t n,
                                std::optional<double> missing_value = std::nullopt,
                                std::optional<float> coverage = std::nullopt);
void rotave_integer_inplace_sub(array2d<std::int32_t>& image, std::int32_t n,
                                std::optional<std::int32_t> missing_value = std::nullopt,
                                std::optional<float> coverage = std::nullopt);
void rotave_real_inplace_sub(array2d<float>& image, std::int32_t n, std::optional<float> missing_value = std::nullopt,
                             std::optional<float> coverage = std::nullopt);
void rotave_integer_sub(const array2d<std::int32_t>& old_image, std::int32_t n, array2d<std::int32_t>& new_image,
                        std::optional<std::int32_t> missing_value = std::nullopt,
                        std::optional<float> coverage = std::nullopt);
array2d<std::int32_t> rotave_integer_fn(const array2d<std::int32_t>& image, std::int32_t n,
                                        std::optional<std::int32_t> missing_value = std::nullopt,
                                        std::optional<float> coverage = std::nullopt);
void rotave_real_sub(const array2d<float>& old_image, std::int32_t n, array2d<float>& new_image,
                     std::optional<float> missing_value = std::nullopt, std::optional<float> coverage = std::nullopt);
array2d<float> rotave_real_fn(const array2d<float>& image, std::int32_t n,
                              std::optional<float> missing_value = std::nullopt,
                              std::optional<float> coverage = std::nullopt);

}  // namespace image_transforms
