// The zero of a decreasing function of one variable by Newton's method inside
// a bracket, bisection where a step leaves it.  Not exported.
#ifndef QUORVEL_ZERO_HPP
#define QUORVEL_ZERO_HPP

#include <float.h>
#include <math.h>

#include "crmath_switch.hpp"

QUORVEL_NAMESPACE_BEGIN

// A value and its derivative; its second derivative where it is known, and
// a bound on the rounding error of the value where that is known (each 0
// where it is not).
struct Slope {
    double g, dg;
    double d2g = 0.0, noise = 0.0;
};

// Where the search ended: at the zero z (side 0), or at an end of the
// interval where g keeps its sign (side -1: g < 0 at lo, the zero lies
// below; side +1: g > 0 at hi, it lies above), with the evaluations of f made.
struct Zero {
    double z;
    int side;
    int evaluations;
};

// The middle of [lo, hi] on the scale of asinh, which is that of z near 0
// and that of log |z| far from it, so that a bracket spanning the doubles
// narrows to a few units within about twenty halvings.
inline double middle(double lo, double hi) {
    const double m = sinh(0.5 * asinh(lo) + 0.5 * asinh(hi));
    return m > lo && m < hi ? m : 0.5 * lo + 0.5 * hi;
}

// The step to the zero from g and its derivatives: Halley's, Newton's step
// g / g' divided by 1 - (g / g') g'' / (2 g'), where g'' is known (not 0)
// and that correction is moderate (the divisor within [1/2, 2]); else
// Newton's.  Halley's marks which it is.
struct Step {
    double step;
    bool halley;
};
QUORVEL_ALWAYS_INLINE Step halley_step(double g, double dg, double d2g) {
    const double newton = g / dg;
    if (d2g != 0) {
        const double den = 1.0 - 0.5 * newton * (d2g / dg);
        if (den >= 0.5 && den <= 2.0) return {newton / den, true};
    }
    return {newton, false};
}

// The zero in [lo, hi] of a function f(z) -> Slope that falls in z.  Each
// evaluation narrows the bracket to the side that holds the zero; the next
// point is the Newton step from it (Halley's, where f gives a second
// derivative and the step's correction is moderate) if that lands strictly
// inside the bracket, else, for a step beyond an end not yet tried, that end
// (the zero may lie beyond it), else the middle.
// So the bracket shrinks at every evaluation, and the search ends:
//   - when g is 0, or not a number (then at the point itself);
//   - when a Newton step of a finite slope is at most tol(z) =
//     2 eps max(1, |z|), at the point it gives (quadratic convergence: the
//     error is far below that step); so too at a Halley step below 2^-20,
//     and at a step below 2^-27 taken where g lies within the bound of its
//     rounding error that f gives;
//   - when the bracket is no wider than tol, at its midpoint;
//   - when an end is reached and g there keeps its sign (side -1 or +1);
//   - after max_evaluations evaluations, at the last point.
// Once both ends of the bracket are points already evaluated, a move more
// than half as long as the one two evaluations before goes to the middle
// instead: Newton's steps can bounce between the two sides of a bend in g
// (g nearly linear on each side with other slopes), each landing just inside
// the bracket and narrowing it by little; so at least every other
// evaluation halves the bracket on the scale of asinh, and max_evaluations
// bounds a search that bounces.  A converging Newton iteration moves less
// each time by far, and is not touched.
template <class F>
Zero newton_in_bracket(F f, double lo, double hi, double z, int max_evaluations) {
    bool lo_tried = false, hi_tried = false;
    double moved = INFINITY, moved_before = INFINITY;  // the last two moves
    for (int n = 1;; ++n) {
        const Slope r = f(z);
        if (r.g == 0 || r.g != r.g)
            return {z, 0, n};
        if (r.g > 0) {
            if (z == hi) return {z, +1, n};
            lo = z;
            lo_tried = true;
        } else {
            if (z == lo) return {z, -1, n};
            hi = z;
            hi_tried = true;
        }
        const double tol = 2.0 * DBL_EPSILON * fmax(1.0, fabs(z));
        const Step s = halley_step(r.g, r.dg, r.d2g);
        const double step = s.step;
        // a step within tol; a Halley step below 2^-20 (cubic convergence:
        // the error left is of the order of its cube); or a step below 2^-27
        // from a value within its rounding of 0 (the error left is that
        // rounding's, and the square of the step)
        const double a = fabs(step);
        if ((a <= tol || (s.halley && a <= 0x1p-20) || (a <= 0x1p-27 && fabs(r.g) <= r.noise)) &&
            fabs(r.dg) < INFINITY)  // an infinite slope steps nowhere
            return {z - step, 0, n};
        double next = z - step;
        if (next > lo && next < hi) {
        } else if (next >= hi && !hi_tried) {
            next = hi;  // the zero may lie at or beyond the upper end
        } else if (next <= lo && !lo_tried) {
            next = lo;
        } else {
            if (hi - lo <= tol)
                return {0.5 * lo + 0.5 * hi, 0, n};
            next = middle(lo, hi);
        }
        if (lo_tried && hi_tried && fabs(next - z) > 0.5 * moved_before) {
            const double mid = middle(lo, hi);
            if (next != mid) {
                if (hi - lo <= tol)
                    return {0.5 * lo + 0.5 * hi, 0, n};
                next = mid;
            }
        }
        if (n == max_evaluations)
            return {z, 0, n};
        moved_before = moved;
        moved = fabs(next - z);
        z = next;
    }
}

QUORVEL_NAMESPACE_END  // quorvel

#endif
