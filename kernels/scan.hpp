// The one pass over p and V that the maximizer (maxev.cpp) and the empirical
// index (empirical.cpp) begin with, and the one table of the outcomes that
// it decides before any equation is solved.  Each caller maps an outcome to
// its own result: a distribution for the maximizer, a value for the index.
// Header-only, not exported.
#ifndef QUORVEL_SCAN_HPP
#define QUORVEL_SCAN_HPP

#include <math.h>

#include "compiler.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace scan {

// What the pass finds.  A value that is NaN is never a maximum or a minimum;
// each maximum is taken by the first value of its group that is a number
// and by every larger one after it, so that every double counts (-inf and
// the sign of a zero included).
struct Entries {
    double top;     // the largest value of positive probability (-inf if none)
    double m;       // the smallest value of positive probability (+inf if none)
    double M0;      // the largest value of the other entries
    double pmax;    // the largest p_i
    double pmin;    // the smallest positive p_i (tallies)
    double psum;    // the sum of the positive p_i, in index order (tallies)
    int j;          // the first entry that is not positive holding M0 (tallies)
    int positive;   // the number of positive entries
    int nonzero;    // the number of entries with p_i != 0, NaN included (tallies)
    bool seen0;     // whether M0 was set
    bool nan_value; // a value of positive probability is NaN

    // a zero entry whose value beats every value of positive probability
    bool above() const { return seen0 && M0 > top; }
};

// The pass, with what the caller's Rules ask beyond the common values: with
// Rules::clears, it clears Uq[i] after reading entry i (Uq may be the
// caller's output, seen by the compiler as overlapping p and V); with
// Rules::tallies, it keeps psum, pmin, j and nonzero, which are left at
// their starts otherwise (the index hands Entries on by reference, so that
// the compiler would make what it never reads at every entry).  The running
// values stay in locals: a maximum picked by its group's index would go
// through memory at every entry.
template <class Rules>
inline Entries entries(int size, const double *p, const double *V, double *Uq = nullptr) {
    double top = -INFINITY, m = INFINITY, M0 = -INFINITY, pmax = 0.0, pmin = INFINITY, psum = 0.0;
    bool seen0 = false, nan_value = false;
    int j = 0, positive = 0, others = 0;
    for (int i = 0; i < size; ++i) {
        const double pi = p[i], v = V[i];
        if (Rules::clears) Uq[i] = 0.0;
        if (pi > 0) {
            top = v > top ? v : top;
            m = v < m ? v : m;
            pmax = pi > pmax ? pi : pmax;
            if (Rules::tallies) {
                pmin = pi < pmin ? pi : pmin;
                psum += pi;
            }
            ++positive;
            nan_value = nan_value || v != v;
        } else {
            if (Rules::tallies) others += pi != 0;  // negative or NaN
            // one test in two orders, each the faster where it serves: with
            // j to keep, a larger value first; without, the maximum
            // compiles to a max instruction once seen0
            if (Rules::tallies ? v > M0 || (!seen0 && v == v) : v == v && (!seen0 || v > M0)) {
                M0 = v;
                seen0 = true;
                if (Rules::tallies) j = i;
            }
        }
    }
    return {top, m, M0, pmax, pmin, psum, j, positive, positive + others, seen0, nan_value};
}

// The outcomes that the table below decides.
enum class Edge {
    nothing,          // no positive entry, and no mass may move: no answer
    to_zero_entry,    // all the mass on entry j (value M0)
    undefined,        // a NaN budget or a NaN value of positive probability
    no_proportions,   // an infinite p_i
    infinite_both,    // both of the next two
    infinite_below,   // a value of positive probability at -inf
    infinite_above,   // one at +inf (or, for the index, an M0 at +inf that takes mass)
    at_top,           // an infinite budget: all the mass on the entries of value top
    proportional,     // q = p: the answer of the budget
    flat,             // every value of positive probability equal
    flat_zero_entry,  // so, with mass moving to entry j above them
    interior,         // none of these: the equation decides
};

// Each caller's rules: what its pass keeps (entries), and where its table
// differs from the other's (edge).  The index's value is infinite or
// undefined whatever the budget once a value or p_i is infinite, and the
// maximizer's distribution is not; a flat row has the value top at every
// budget, while the maximizer's answer of a budget of 0 is the equation's.
struct IndexRules {
    // the pass: no output to clear, and none of the tallies
    static constexpr bool clears = false, tallies = false;
    // infinite p_i and values decide before an infinite budget
    static constexpr bool values_first = true;
    // an M0 at +inf above top takes mass where d > 0: the value is +inf
    static constexpr bool infinite_M0 = true;
    // d <= 0 gives p after the flat row (the maximizer: d < 0, before it)
    static constexpr bool budget_after_flat = true;
};
struct MaximizerRules {
    static constexpr bool clears = true, tallies = true;
    static constexpr bool values_first = false;
    static constexpr bool infinite_M0 = false;
    static constexpr bool budget_after_flat = false;
};

// The table: its rows in order, the first that holds gives the outcome.
//   row  holds where                                   outcome
//   1    no positive entry                             to_zero_entry where a zero entry holds
//                                                      a number and d > -inf, else nothing
//   2    d or a value of positive probability NaN      undefined
//   3    (values_first) an infinite p_i                no_proportions
//   4    (values_first) an infinite value (or M0 at    infinite_both, _below or _above
//        +inf above with d > 0, where infinite_M0)
//   5    d = +inf                                      to_zero_entry where above, else at_top
//   6    (!values_first) rows 3 and 4                  as there
//   7    (!budget_after_flat) d < 0                    proportional
//   8    top = m                                       flat_zero_entry where above and d > 0,
//                                                      else flat
//   9    (budget_after_flat) d <= 0                    proportional
//   10   otherwise                                     interior
// Row 1 is the zero-entry outcome with nothing to weigh: the dual function
// f = (log 0 - d) + 0 is -inf, so that all the mass goes to entry j, but for
// a budget of NaN or -inf.
template <class Rules>
inline Edge edge(const Entries &E, double d) {
    const bool above = E.above();
    if (E.positive == 0) return E.seen0 && d > -INFINITY ? Edge::to_zero_entry : Edge::nothing;
    if (d != d || E.nan_value) return Edge::undefined;
    const bool up = E.top == INFINITY || (Rules::infinite_M0 && above && E.M0 == INFINITY && d > 0);
    const bool down = E.m == -INFINITY;
    const Edge infinite = down && up ? Edge::infinite_both : down ? Edge::infinite_below
                                                                  : Edge::infinite_above;
    if (Rules::values_first && E.pmax == INFINITY) return Edge::no_proportions;
    if (Rules::values_first && (up || down)) return infinite;
    if (d == INFINITY) return above ? Edge::to_zero_entry : Edge::at_top;
    if (!Rules::values_first && E.pmax == INFINITY) return Edge::no_proportions;
    if (!Rules::values_first && (up || down)) return infinite;
    if (!Rules::budget_after_flat && d < 0) return Edge::proportional;
    if (E.top == E.m) return above && d > 0 ? Edge::flat_zero_entry : Edge::flat;
    if (Rules::budget_after_flat && !(d > 0)) return Edge::proportional;
    return Edge::interior;
}

}  // namespace scan
QUORVEL_NAMESPACE_END  // quorvel

#endif
