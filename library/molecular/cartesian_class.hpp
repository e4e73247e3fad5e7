// TEMPORARY stand-in until the MOL2 module is merged.
#pragma once
#include <cstdint>
#include "core/variable_array.hpp"
namespace cartesian_class {
struct conn {
  variable_array::allocatable<std::int32_t> neighbours;
};
}
