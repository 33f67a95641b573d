// The dual equation of the KL-constrained maximization in a frame where it
// is sound for values of any magnitude, probabilities of any size and
// budgets of any size: the bracketing solver that the maximizer (maxev.cpp)
// falls back on, and that the empirical index (empirical.cpp) uses alone.
// Header-only, so that each kernel file carries it.  Not exported.
//
// Its rooms, each on those below it:
//   dual_math.hpp         the elementary functions of doubles they all take;
//   frame.hpp             the frame: the unit, the shares and the offsets,
//                         the blocked sums, the list of the entries;
//   dual_sums.hpp         K and its derivatives at a point, in the doubles
//                         or in logarithms;
//   dual_root.hpp         the root of K = klMax: start points and the search;
//   two_level.hpp         the answer far below every offset off top;
//   maxev_weights.hpp     the maximizer's weights from either answer;
//   empirical_solver.hpp  the empirical index's phi and its quick search.
#ifndef QUORVEL_RESCALED_HPP
#define QUORVEL_RESCALED_HPP

#include "empirical_solver.hpp"
#include "maxev_weights.hpp"

#endif
