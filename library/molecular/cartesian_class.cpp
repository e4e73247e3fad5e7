/*
 * Compares two connectivity records by their neighbour lists, counting storage state as part of
 * equality.
 */
#include "molecular/cartesian_class.hpp"

#include <algorithm>

namespace cartesian_class {

bool conn_eq_conn(const conn& a, const conn& b) {
  if (a.neighbours.allocated() != b.neighbours.allocated()) return false;
  // Both lists lack storage here, so they are equal.
  if (!a.neighbours.allocated()) return true;
  return std::ranges::equal(a.neighbours.elements(), b.neighbours.elements());
}

bool conn_neq_conn(const conn& a, const conn& b) { return !conn_eq_conn(a, b); }

}  // namespace cartesian_class
