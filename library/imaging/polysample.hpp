// Area-weighted resampling of a double-precision image onto a grid of
// quadrilateral footprints.
//
// The old image, mx by my, covers the frame [0, mx] x [0, my]; its element
// (x, y) (0-based) is the unit square [x, x + 1] x [y, y + 1] with its value
// spread uniformly over it.  A new image of nx by ny pixels is described by
// (nx + 1)(ny + 1) nodes in that frame, given as an x and a y array: node
// (p, q), p = 0..nx, q = 0..ny, is element q * (nx + 1) + p of both (p
// fastest).  The footprint of new element (i, j) is the quadrilateral with
// the corners node (i, j), node (i + 1, j), node (i + 1, j + 1), node (i, j + 1)
// in this cyclic order.
//
// Each new pixel receives the integral of the old image over its footprint:
// the sum over the old pixels it touches of value times overlap area.  Parts
// of a footprint outside the old frame add nothing.
#pragma once

#include <optional>
#include <span>

#include "imaging/image_array.hpp"

namespace polysample {

// Resamples old_image onto the footprints given by the nodes; the extents of
// new_image set nx and ny, and every element of it is written.
//
// missing_value: a pixel whose value equals it exactly is no data.  Missing
//   pixels are left out and the integral over the good ones is scaled up by
//   (good + bad area) / good area; the result is the missing value itself
//   when no good area remains, when the good fraction of a footprint that
//   covers missing pixels is below coverage or below 1e-6 (the rounding
//   sliver of a footprint that only grazes a good pixel is no data), and for
//   a footprint wholly outside the old frame (0.0 without a missing value).
//   A footprint of which less than 1e-6 of its area lies in the frame counts
//   as wholly outside it (the rounding sliver of a footprint that only
//   grazes the frame's edge is no data); without a missing value it keeps
//   the integral over that sliver.
// intensive: divide each result by its footprint's whole area (an area mean
//   instead of an integral); a result equal to the missing value stays as it is.
// coverage: the least good fraction of the covered area; meaningful only
//   with a missing value (without one it is ignored with a message on
//   standard error).
//
// Footprints are taken as convex; either orientation serves.  A footprint
// with a corner that is not a finite number covers no data: it yields the
// missing value, or 0.0.  old_image and new_image may be the same array.
// Node arrays shorter than (nx + 1)(ny + 1) end the program with a message
// (exit status 1).
void polysamp(const image_array::array2d<double>& old_image, std::span<const double> x_nodes,
              std::span<const double> y_nodes, image_array::array2d<double>& new_image,
              std::optional<double> missing_value = std::nullopt, bool intensive = false,
              std::optional<float> coverage = std::nullopt);

}  // namespace polysample
