// The one bisection routine behind every KL-UCB index.  A template over the
// divergence, so the index kernels inline theirs; the exported _klucb is the
// same template over a function pointer.
#ifndef QUORVEL_BISECT_HPP
#define QUORVEL_BISECT_HPP

#include <math.h>
#include <string.h>

#include "compiler.hpp"
#include "lanes.hpp"

QUORVEL_NAMESPACE_BEGIN

// (l + u) * 0.5, the sum rounded first.  Where that sum overflows although
// both ends are finite, halve first: the midpoint then still lies in the
// bracket instead of at an infinity outside it.
inline double midpoint(double l, double u) {
    const double s = l + u;
    if (QUORVEL_UNLIKELY(isinf(s) && isfinite(l) && isfinite(u)))
        return l * 0.5 + u * 0.5;
    return s * 0.5;
}

// Bitwise equality: unlike ==, tells -0.0 from +0.0 (and a NaN equals itself).
inline bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Passes of the bisection before it must stop: distinct doubles lie at least
// 2^-1074 apart and two finite ends at most 2^1025, and every pass at least
// halves the distance of the ends, so 2^1025 / 2^-1074 = 2^2099 gives 2099
// passes, plus one whose midpoint equals an end (the argument is below).
constexpr long max_passes = 2100;

// The bisection of [l, u] with the decision at each midpoint m given by
// up(m): true moves the upper end to m, false the lower end.
//
// Halves [l, u] while u - l > precision (ordered: a NaN width or precision
// stops at once) and returns the midpoint of the last bracket.
//
// Why it always ends.  Besides the width test, the loop stops as soon as the
// rounded midpoint is bitwise one of the ends and returns it.  A search that
// ends by its width test never meets that case (an iteration whose midpoint
// is an end either leaves the bracket as it is, so the width test would never
// fail, or collapses it to that point, whose midpoint it is), so the result is
// unchanged wherever precision is in range; the comparison is of bits, since
// a -0.0 midpoint between -2^-1074 and +0.0 is a new end to the width test
// (the next width is 0), not the end +0.0.  Every other iteration replaces an
// end by a double strictly between the ends (or, once, a zero by the other
// zero, after which the midpoint of the two zeros is +0.0, bitwise an end or
// the width 0 stops), and the distance of the ends at least halves, up to half
// a unit in the last place of the midpoint.  Distinct doubles lie at least
// 2^-1074 apart and two finite ends at most 2^1025, so at most max_passes
// iterations run before two ends are adjacent and the next midpoint is one of
// them.  An infinite or NaN end gives an infinite or NaN midpoint, which is an
// end or makes the width NaN within one iteration.
//
// Every search of the indexes is this loop: the plain one decides by the
// divergence, the certified one (certified.hpp) by its zone, and both take
// the same midpoints and end at the same pass.
template <class Up>
inline double bisect_by(double l, double u, double precision, Up up) {
    while (u - l > precision) {
        const double m = midpoint(l, u);
        if (QUORVEL_UNLIKELY(same_bits(m, l) || same_bits(m, u)))
            return m;
        // A branch, not a conditional move: the decision is as good as
        // random, but a predicted branch lets the processor start the next
        // evaluation before this one ends, and right half the time that hides
        // more latency than the mispredictions cost (measured: a select by
        // bit masks made the plain Bernoulli index about 10% slower).
        if (up(m))
            u = m;
        else
            l = m;
    }
    return midpoint(l, u);
}

// The largest magnitude of bracket end for which no sum of two points of the
// bracket overflows (2^1022 + 2^1022 = 2^1023 is finite): there midpoint(l, u)
// is (l + u) * 0.5 for every bracket the loop visits.
constexpr double no_overflow_end = 0x1p1022;

// The loop of bisect_by for the decision rule of a replay: a midpoint below
// a moves the lower end, one above b the upper end, and up(m) decides one in
// [a, b] (rare).  Outside [a, b] the decision is as good as random and cheap,
// and it is taken as a select instead of a branch: from [l, u] with
// midpoint m, the two midpoints the loop can visit next, (l + m) * 0.5 and
// (m + u) * 0.5, are computed while m is compared with b, and the comparison
// only selects one.  The chain of latencies of a pass is then an addition, a
// multiplication and a select, without a mispredicted branch.
//
// The midpoints are the plain loop's, the same rounded sum and the same
// halving, for brackets whose ends are at most no_overflow_end in magnitude,
// where midpoint() is that formula; a larger bracket (rare) runs bisect_by
// with the same rule.  The width test and the bitwise early stop are the
// plain loop's too, so this ends where bisect_by with the same decisions
// ends, with the same result.
//
// The doubles ride in the low lane of the two-lane vectors of lanes.hpp (the
// high lane a copy), whose comparison gives a mask in the registers of the
// doubles themselves: a compiler turns a conditional expression of doubles
// into a branch where it judges it predictable, and a comparison turned into
// a bool and back lengthens the chain (measured on recorded Bernoulli inputs:
// 7.8 ns a midpoint against 5.0).
template <class Up>
inline double bisect_ahead(double l0, double u0, double precision, double a, double b, Up up) {
    if (QUORVEL_UNLIKELY(!(fabs(l0) <= no_overflow_end && fabs(u0) <= no_overflow_end)))
        return bisect_by(l0, u0, precision,
                         [&](double m) { return !(m < a) && !(m > b) ? up(m) : m > b; });
    using namespace lanes;
    const vec half = splat(0.5), bottom = splat(a), top = splat(b);
    vec l = splat(l0), u = splat(u0), m = mul(add(l, u), half);
    // Why it ends: as bisect_by, which takes the same brackets.
    while (get(u, 0) - get(l, 0) > precision) {
        const double mid = get(m, 0);
        if (QUORVEL_UNLIKELY(same_bits(mid, get(l, 0)) || same_bits(mid, get(u, 0))))
            return mid;
        const vec below = mul(add(l, m), half), above = mul(add(m, u), half);
        // m in [a, b] where it is neither below a nor above b: one test of
        // the mask bits, a branch rarely taken (a compiler splits a test of
        // two comparisons into two branches, and the one on m < a alone is
        // as good as random)
        mask down = gt(m, top);
        if (QUORVEL_UNLIKELY(!(bits(either(lt(m, bottom), down)) & 1))) {
            const bool t = up(mid);
            down = from_bools(t, t);
        }
        u = select(down, m, u);
        l = select(down, l, m);
        m = select(down, below, above);
    }
    return get(m, 0);
}

// Largest q in the bracket with div(x, q) <= d, to within precision: the
// upper end moves where div(x, m) > d, so a tie or a NaN moves the lower end.
// evaluations is increased by the number of calls of div.
template <class Div>
inline double bisect(double x, double d, Div div, double l, double u, double precision,
                     long &evaluations) {
    return bisect_by(l, u, precision, [&](double m) {
        ++evaluations;
        return div(x, m) > d;
    });
}

template <class Div>
inline double bisect(double x, double d, Div div, double l, double u, double precision) {
    long evaluations = 0;
    return bisect(x, d, div, l, u, precision, evaluations);
}

QUORVEL_NAMESPACE_END  // quorvel

#endif
