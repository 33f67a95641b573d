// The maximizer with the count of its dual evaluations, for the fuzzer and
// the cost test; _maxEV is this with the count dropped.  Not exported.
#ifndef QUORVEL_MAXEV_HPP
#define QUORVEL_MAXEV_HPP

#include "rescaled.hpp"

QUORVEL_NAMESPACE_BEGIN

// How a call of the maximizer ended: the number of passes over the arrays
// that evaluated the dual function (Newton's and the bracketing solver's
// together), and whether the bracketing solver gave the answer.
struct MaxEVRun {
    int evaluations;
    bool bracketed;
};

// Writes the maximizing distribution into Uq, as _maxEV does.
MaxEVRun maxEV_run(int size, const double *p, const double *V, double klMax, double *Uq);

// Dual evaluations that the bracketing solver makes at most: the zero-entry
// test, and the root search in each of its two ranges.
constexpr int bracketed_evaluations = 1 + 2 * rescaled::max_evaluations;

// Dual evaluations that Newton's iteration makes at most: its points, one
// more than its passes, and the one test of whether its root is out of reach.
constexpr int newton_evaluations = 102;

QUORVEL_NAMESPACE_END  // quorvel

#endif
