// The two-dimensional pixel array shared by the image modules.
//
// An array2d<T> has extents width by height; the first index runs along x,
// the second along y, and the elements are stored column-major with x
// fastest: element (x, y) is element x + width * y of the storage.  Indices
// are 0-based, so element (x, y) is the pixel that covers the unit square
// [x, x + 1] x [y, y + 1] of the image frame [0, width] x [0, height].
// The array owns its elements; copying it copies them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace image_array {

template <class T>
class array2d {
 public:
  using value_type = T;

  // An array without elements, 0 by 0.
  array2d() = default;

  // width by height elements, each a copy of fill.  A negative extent counts
  // as 0.
  array2d(std::int32_t width, std::int32_t height, const T& fill = T())
      : width_(width < 0 ? 0 : width),
        height_(height < 0 ? 0 : height),
        elements_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), fill) {}

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  // The number of elements, width * height.
  std::size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }

  T& operator()(std::int32_t x, std::int32_t y) { return elements_[offset(x, y)]; }
  const T& operator()(std::int32_t x, std::int32_t y) const { return elements_[offset(x, y)]; }

  // Every element in storage order (x fastest).
  std::span<T> elements() { return elements_; }
  std::span<const T> elements() const { return elements_; }
  T* data() { return elements_.data(); }
  const T* data() const { return elements_.data(); }
  auto begin() { return elements_.begin(); }
  auto end() { return elements_.end(); }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

  void fill(const T& value) { elements_.assign(elements_.size(), value); }

  // Equal extents and equal elements.
  friend bool operator==(const array2d&, const array2d&) = default;

 private:
  std::size_t offset(std::int32_t x, std::int32_t y) const {
    assert(x >= 0 && x < width_ && y >= 0 && y < height_);
    return static_cast<std::size_t>(x) + static_cast<std::size_t>(width_) * static_cast<std::size_t>(y);
  }

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<T> elements_;
};

}  // namespace image_array
