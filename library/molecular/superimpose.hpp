// Least-squares superposition of two point sets.
//
// superimpose finds the rigid motion that carries the second set onto the
// first with the least sum of squared distances, by the quaternion
// eigenvector method: the rotation is the eigenvector of the smallest
// eigenvalue of a symmetric 4 x 4 matrix built from the centred coordinates,
// found by the cyclic Jacobi method.  Its results are recorded in files, so
// every step keeps a fixed precision and summation order.
//
// Matrices of the eigen-solver are stored column by column, np x np, element
// (i, j) at j * np + i with i and j counted from 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "molecular/point_set.hpp"
#include "molecular/quaternion_class.hpp"

namespace simpose {

// Fits x2 onto x1, paired point by point: with R the rotation matrix of q
// (normalised and proper), x1_i ~ R x2_i + t.  Returns the sum of the
// point-to-point distances that remain after the fit (0 for empty sets).
// Neither set is changed.  Sets of different sizes are refused with a
// message on standard error and a stop (exit status 1).
float superimpose(const point_set::points& x1, const point_set::points& x2, quaternion_class::quaternion& q,
                  std::span<float, 3> t);

// Eigenvalues (d) and eigenvectors (the columns of v) of the symmetric n x n
// matrix held in the upper triangle of a (np x np, np >= n); nrot counts the
// rotations.  The elements of a above the diagonal are destroyed.  Ends the
// program with "too many iterations in jacobi" after 50 sweeps without
// convergence.
void jacobi(std::span<double> a, std::int32_t n, std::int32_t np, std::span<double> d, std::span<double> v,
            std::int32_t& nrot);

// Sorts the eigenvalues into descending order, moving the eigenvector
// columns with them; among equal values the last is taken first.
void eigsrt(std::span<double> d, std::span<double> v, std::int32_t n, std::int32_t np);

// x := r x for an n x n single-precision matrix r, in single precision.
void rotvec(std::int32_t n, std::span<float> x, std::span<const float> r);

// b := the transpose of the n x n matrix a (a and b may be the same array).
void trpmat(std::int32_t n, std::span<const double> a, std::span<double> b);

}  // namespace simpose
