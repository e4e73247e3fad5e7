// The connectivity record: the neighbour list of one atom.
//
// The list is a growable integer array in one of its three states (without
// storage, empty, holding atom numbers).  Without storage and empty both
// mean "no neighbours" to every reader of the list; only equality tells
// them apart.
#pragma once

#include <cstdint>

#include "core/variable_array.hpp"

namespace cartesian_class {

struct conn {
  variable_array::allocatable<std::int32_t> neighbours;
};

// Unequal when one list has storage and the other has none; two lists
// without storage are equal; otherwise equal when they hold the same
// numbers in the same order.
bool conn_eq_conn(const conn& a, const conn& b);
bool conn_neq_conn(const conn& a, const conn& b);

inline bool operator==(const conn& a, const conn& b) { return conn_eq_conn(a, b); }

}  // namespace cartesian_class
