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

// f(constant<0>()), ..., f(constant<count - 1>()), each index a constant:
// arrays of vectors that only constants index stay in registers, where a
// loop over them (which the compiler may leave a loop) keeps them in memory,
// stored and loaded again at every pass.
template <int j> struct constant {
    constexpr operator int() const { return j; }
};
template <int count, int j = 0, class Fn> QUORVEL_ALWAYS_INLINE void each(Fn &&f) {
    if constexpr (j < count) {
        f(constant<j>());
        each<count, j + 1>(f);
    }
}

// Searches in count vectors of the lanes of O (lanes.hpp: lanes::one, a
// double; lanes::pair, two lanes; lanes::wide::form): the brackets [l, u],
// the precisions, the midpoints m the next pass takes, and on, the lanes
// still searching.  The lanes are either copies of one search (separate
// false, count 1), or each a search of its own (separate).
template <class O, int count, bool separate_lanes> struct Searches {
    static constexpr bool separate = separate_lanes;
    using vec = typename O::vec;
    using mask = typename O::mask;
    vec l[count], u[count], precision[count], m[count];
    mask on[count];
};

// The midpoint of [l, u]: of one double midpoint(), which also takes the
// brackets whose sum overflows; of lanes (l + u) * 0.5, as the callers'
// brackets never overflow.
template <class O, class V> QUORVEL_ALWAYS_INLINE V halve(V l, V u) {
    if constexpr (O::scalar)
        return midpoint(l, u);
    else
        return O::mul(O::add(l, u), O::splat(0.5));
}

// The width test: u - l > precision, ordered, so that a NaN width or
// precision stops the search.
template <class O, class V> QUORVEL_ALWAYS_INLINE auto wider(V l, V u, V precision) {
    return O::gt(O::sub(u, l), precision);
}

// The move of a pass on vector j: its midpoints replace the upper ends of
// the lanes where up, the lower ends elsewhere; a frozen lane of separate
// searches keeps both.
template <class O, int count, bool separate, class J, class M>
QUORVEL_ALWAYS_INLINE void take(Searches<O, count, separate> &s, J j, M up) {
    if constexpr (O::scalar) {
        if (up)
            s.u[j] = s.m[j];
        else
            s.l[j] = s.m[j];
    } else if constexpr (separate) {
        s.u[j] = O::select(O::both(s.on[j], up), s.m[j], s.u[j]);
        s.l[j] = O::select(O::but_not(s.on[j], up), s.m[j], s.l[j]);
    } else {
        s.u[j] = O::select(up, s.m[j], s.u[j]);
        s.l[j] = O::select(up, s.l[j], s.m[j]);
    }
}

// The bisection's rule, on every lane of s: while a lane's width is above
// its precision, its midpoint m moves the upper end where decide says up,
// else the lower end, and at the end s.m holds the midpoint of each lane's
// last bracket.  decide(s, up) gives up for the midpoints s.m of the lanes
// s.on marks.
//
// The lanes are either copies of one search (separate false: the plain
// loop, one double, and the one-input replay, two lanes), which stops with
// the early stop or the width test of its first lane, or each a search of
// its own (separate: the batch), frozen as it ends, whose midpoints the
// caller guarantees are never an end, so that the early stop is not tested.
//
// How a pass is scheduled follows the lanes.  One double decides by a
// branch: the decision is as good as random, but a predicted branch lets
// the processor start the next evaluation before this one ends, and right
// half the time that hides more latency than the mispredictions cost
// (measured: a select by bit masks made the plain Bernoulli index about 10%
// slower).  One search on vectors takes the decision as a select, and the
// two midpoints it can visit next, (l + m) * 0.5 and (m + u) * 0.5, are
// computed while m is compared, the comparison only selecting one: the
// chain of latencies of a pass is then a comparison and a select, without a
// mispredicted branch (measured on recorded Bernoulli inputs: 7.8 ns a
// midpoint against 5.0 by a branch of a double's comparison).  Separate
// searches overlap their chains already: each pass computes the one
// midpoint the next takes, at its end (measured: the batch 2 to 9% faster
// in the two-lane and AVX2 forms than with the midpoint at the start, the
// same in AVX-512's).
//
// Why it ends: one search within max_passes passes, by the argument at
// bisect_by; separate searches are capped there too (the caller's argument
// for them is shorter, and a lane still active at the cap keeps its on).
template <class O, int count, bool separate, class Decide>
QUORVEL_ALWAYS_INLINE void bisect_lanes(Searches<O, count, separate> &s, Decide decide) {
    using vec = typename O::vec;
    using mask = typename O::mask;
    constexpr bool ahead = !separate && !O::scalar;
    each<count>([&](auto j) {
        if constexpr (!O::scalar)
            s.m[j] = halve<O>(s.l[j], s.u[j]);
        if constexpr (separate)
            s.on[j] = O::both(s.on[j], wider<O>(s.l[j], s.u[j], s.precision[j]));
    });
    for (long pass = 0; !separate || pass < max_passes; ++pass) {
        if constexpr (separate) {
            mask live = s.on[0];
            each<count>([&](auto j) { live = O::either(live, s.on[j]); });
            if (!O::any(live))
                break;
        } else {
            // one search: the tests of its first lane
            const double l = O::first(s.l[0]), u = O::first(s.u[0]);
            if (!wider<lanes::one>(l, u, O::first(s.precision[0])))
                break;
            // (one double's midpoint after its width test: before it, a
            // compiler turns the branch below into a select by bit masks,
            // measured: the plain Poisson and lower exponential searches 23
            // and 40% slower)
            if constexpr (O::scalar)
                s.m[0] = halve<O>(l, u);
            const double m = O::first(s.m[0]);
            if (QUORVEL_UNLIKELY(same_bits(m, l) || same_bits(m, u)))
                break;
        }
        vec below[count], above[count];
        if constexpr (ahead)
            each<count>([&](auto j) {
                below[j] = halve<O>(s.l[j], s.m[j]), above[j] = halve<O>(s.m[j], s.u[j]);
            });
        mask up[count];
        decide(s, up);
        each<count>([&](auto j) {
            take(s, j, up[j]);
            if constexpr (ahead) {
                s.m[j] = O::select(up[j], below[j], above[j]);
            } else if constexpr (separate) {
                s.m[j] = halve<O>(s.l[j], s.u[j]);
                s.on[j] = O::both(s.on[j], wider<O>(s.l[j], s.u[j], s.precision[j]));
            }
        });
    }
    // one double: the midpoint of the last bracket (after an early stop the
    // midpoint it stopped at)
    if constexpr (O::scalar)
        s.m[0] = halve<O>(s.l[0], s.u[0]);
}

// The decisions of a replay from zones [a, b] (one per vector of lanes): a
// midpoint below a moves the lower end, one above b the upper end, and
// inside(j, in, m, up) decides the lanes of vector j that `in` marks, whose
// midpoints m lie in [a, b] (rare), up holding the other lanes' decisions.
// The zones are tested first on all vectors at once: one branch, rarely
// taken (a compiler splits a test of two comparisons into two branches, and
// the one on m < a alone is as good as random).
template <class O, int count, class Inside> struct ByZone {
    using vec = typename O::vec;
    using mask = typename O::mask;
    const vec (&a)[count], (&b)[count];
    Inside inside;
    template <bool separate>
    QUORVEL_ALWAYS_INLINE void operator()(const Searches<O, count, separate> &s,
                                          mask (&up)[count]) const {
        mask out[count], in[count];
        each<count>([&](auto j) {
            up[j] = O::gt(s.m[j], b[j]);
            out[j] = O::either(O::lt(s.m[j], a[j]), up[j]);
        });
        bool zone;
        if constexpr (separate) {
            each<count>([&](auto j) { in[j] = O::but_not(s.on[j], out[j]); });
            mask some = in[0];
            each<count>([&](auto j) { some = O::either(some, in[j]); });
            zone = O::any(some);
        } else {
            // copies of one search: the test of its first lane
            in[0] = O::every(true);
            zone = !O::first_of(out[0]);
        }
        if (QUORVEL_UNLIKELY(zone))
            each<count>([&](auto j) {
                if (!separate || O::any(in[j]))
                    up[j] = inside(j, in[j], s.m[j], up[j]);
            });
    }
};
template <class O, int count, class Inside>
QUORVEL_ALWAYS_INLINE ByZone<O, count, Inside> by_zone(const typename O::vec (&a)[count],
                                                      const typename O::vec (&b)[count],
                                                      Inside inside) {
    return {a, b, inside};
}

// The bisection of [l, u] with the decision at each midpoint m given by
// up(m): true moves the upper end to m, false the lower end.  Halves [l, u]
// while u - l > precision and returns the midpoint of the last bracket.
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
// Every search of the indexes is this rule: the plain one decides by the
// divergence, the certified one (certified.hpp) by its zone, and both take
// the same midpoints and end at the same pass.
template <class Up>
inline double bisect_by(double l, double u, double precision, Up up) {
    Searches<lanes::one, 1, false> s{{l}, {u}, {precision}, {}, {true}};
    bisect_lanes(s, [&](const Searches<lanes::one, 1, false> &at, bool (&moves)[1]) {
        moves[0] = up(at.m[0]);
    });
    return s.m[0];
}

// The largest magnitude of bracket end for which no sum of two points of the
// bracket overflows (2^1022 + 2^1022 = 2^1023 is finite): there midpoint(l, u)
// is (l + u) * 0.5 for every bracket the loop visits.
constexpr double no_overflow_end = 0x1p1022;

// The rule of bisect_by with the decisions of a replay: a midpoint below a
// moves the lower end, one above b the upper end, and up(m) decides one in
// [a, b] (rare).  Outside [a, b] the decision is as good as random and cheap,
// and it is taken as a select: the doubles ride in the low lane of the
// two-lane vectors of lanes.hpp (the high lane a copy), whose comparison
// gives a mask in the registers of the doubles themselves (a compiler turns a
// conditional expression of doubles into a branch where it judges it
// predictable, and a comparison turned into a bool and back lengthens the
// chain).  The midpoints are the plain loop's for brackets whose ends are at
// most no_overflow_end in magnitude, where midpoint() is (l + u) * 0.5; a
// larger bracket (rare) runs the same rule on one double.  Either way the
// midpoints, the width test and the early stop are bisect_by's, so this ends
// where bisect_by with the same decisions ends, with the same result.
template <class O, class Up>
QUORVEL_ALWAYS_INLINE double replay_on(double l, double u, double precision, double a, double b,
                                       Up up) {
    using vec = typename O::vec;
    using mask = typename O::mask;
    Searches<O, 1, false> s{
        {O::splat(l)}, {O::splat(u)}, {O::splat(precision)}, {}, {O::every(true)}};
    const vec bottom[1] = {O::splat(a)}, top[1] = {O::splat(b)};
    bisect_lanes(s, by_zone<O>(bottom, top, [&](auto, mask, vec m, mask) {
                            return O::every(up(O::first(m)));
                        }));
    return O::first(s.m[0]);
}

template <class Up>
QUORVEL_ALWAYS_INLINE double bisect_ahead(double l, double u, double precision, double a, double b,
                                          Up up) {
    if (QUORVEL_UNLIKELY(!(fabs(l) <= no_overflow_end && fabs(u) <= no_overflow_end)))
        return replay_on<lanes::one>(l, u, precision, a, b, up);
    return replay_on<lanes::pair>(l, u, precision, a, b, up);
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
