// The empirical index's solver: the dual objective phi at a point of the
// root search, and the quick search for its minimum.  Not exported.
#ifndef QUORVEL_EMPIRICAL_SOLVER_HPP
#define QUORVEL_EMPIRICAL_SOLVER_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "dual_root.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// The dual objective phi(l) = l - exp(E log(l - V) - klMax) at l = top + s x
// (gap2 = (l - top) / 2 in values, used for an x that overflows), written
// about the centre
// c of the last evaluation, V_c = top - s c, with C = l - V_c = s (x + c) and
// E log(1 + u) = K - log(1 + y):
//   phi = V_c + C (1 - exp((K - klMax) - log(1 + y))),
// where V_c is the expected value under the weights at the previous point
// and the second term the first-order step to the minimum; phi is
// stationary there, so an error in x moves it by its square.
//
// Its distance from the mean under p is taken in offsets,
//   phi = mean + s ((dbar - c) + (x + c) E),
// so that where the budget is small and phi near that mean, the answer
// keeps the rounding of the mean.
//
// Where top lies much nearer phi than the mean does, measured by what each
// form's rounding can reach (a tiny share on a value far below the rest sets
// the mean, and the unit, at a size that would swamp an answer near top),
// phi is taken from top instead,
//   phi = top - s ((c - (x + c) E) - extra),
// whose terms are of the size of the centre: the answer keeps the rounding
// of the values that carry the mass.
inline bool phi_from_top(const Frame &F, double c, double xcE) {
    const double near = greater(c, fabs(xcE));
    const double from_top = fabs(F.T) + F.s * near;
    const double from_mean = fabs(F.T - F.s * F.dbar) + F.s * greater(F.dbar, near);
    return from_top < 0x1p-10 * from_mean;
}
// The size, in units of s, of the terms of phi's form: that of the centre
// where phi is taken from top; about the mean, 1, or the mean offset where
// that is smaller (a unit floored at 2^-460 of a spread that a tiny share
// far below makes).
inline double phi_scale(const Frame &F, double c, double x, double E) {
    const double xcE = (x + c) * E, near = greater(c, fabs(xcE));
    return phi_from_top(F, c, xcE) ? near : lesser(1.0, greater(F.dbar, near));
}
// phi from the centre c and the step (x + c) E, in offsets
// The mean of the values under p, top - s dbar, plus s t, in the frame's
// values: top - s dbar exactly, as a pair (Dekker's product by Veltkamp's
// split, and Knuth's sum; no fused operation), so that dbar's own rounding,
// which t carries back with the opposite sign, cancels, and where top lies
// far from the mean (a top value of tiny probability far above the rest)
// the answer keeps the rounding of the values near it rather than s's.
// Plain where a factor is too large to split.
inline double mean_plus(const Frame &F, double t) {
    const double s = F.s, db = F.dbar;
    if (!(s < 0x1p995 && db < 0x1p995)) return (F.T - s * db) + s * t;
    const double ph = s * db;
    const double cs = 134217729.0 * s, sh = cs - (cs - s), sl = s - sh;
    const double cd = 134217729.0 * db, dh = cd - (cd - db), dl = db - dh;
    const double pl = (((sh * dh - ph) + sh * dl) + sl * dh) + sl * dl;  // s dbar = ph + pl
    const double mh = F.T - ph, bb = mh - F.T;
    const double ml = (F.T - (mh - bb)) + (-ph - bb);  // T - ph = mh + ml
    return mh + ((ml - pl) + s * t);
}

inline double phi_of(const Frame &F, double c, double xcE, double extra) {
    if (phi_from_top(F, c, xcE))
        return (F.T - F.s * ((c - xcE) - extra)) / F.h;
    return mean_plus(F, ((F.dbar - c) + xcE) + extra) / F.h;
}
inline double above_mean(const Frame &F, double c, double x, double E, double extra) {
    return phi_of(F, c, (x + c) * E, extra);
}
// phi_at takes the evaluation r made at x (about the centre S.used); phi
// makes it.
// Far below every offset, where x + c may vanish and E overflow (the weights
// p_i (x + c) / (x + d_i) then sum to far less than 1: the mass of p lies
// off top, and its top entries take the optimum's), their product is taken
// from z, in logarithms.
//
// Where the point l = top + s x is a value given exactly (the zero-entry
// outcome's M0) and e^a < 1/2, phi = l - C e^a, since V_c + C = l: the
// answer lies near l, and its two terms about the centre would cancel.
// (E: -expm1(a) where the caller made it from the same evaluation, else NaN)
inline double phi_at(const Search &S, double klMax, double x, const Plain &r, double gap2,
                     double z = NAN, double l = NAN, double E_made = NAN) {
    const Frame &F = S.F;
    const double c = S.used, a = (r.K - klMax) - r.l1y();
    const double E = E_made == E_made ? E_made : -expm1(a);
    if (l == l && x < INFINITY && a < -M_LN2) {
        // (C e^a from one exponential where e^a alone would fall below the
        // normal doubles and lose its bits)
        const double C = (F.s * (x + c)) / F.h;
        if (C < INFINITY) return l - (a > -700.0 || !(C > 0) ? C * exp(a) : exp(log(C) + a));
    }
    if (!(fabs(E) < INFINITY && x + c > 0) && z == z && a > 0) {
        // phi = V_c - s (x + c) (e^a - 1), the product taken in logarithms
        // (with the unit's), as its factors may leave the doubles
        const double lxc = log_add(z, c > 0 ? log(c) : -INFINITY);
        const double la = a > 40.0 ? a : log(expm1(a));
        return (F.T - F.s * c) / F.h - exp(((log(F.s) - log(F.h)) + lxc) + la);
    }
    if (x < INFINITY)  // C E as s ((x + c) E), finite where C is not
        return above_mean(F, c, x, E, 0.0);
    // an x beyond the doubles: in halves of the values, which cannot overflow
    const double Vc2 = ((F.T - F.s * c) / F.h) * 0.5, C2 = gap2 + ((F.s * c) / F.h) * 0.5;
    return 2.0 * (Vc2 + C2 * E);
}
inline double phi(Search &S, double klMax, double x, double gap2) {
    const Plain r = S.at<true>(log(x), x);
    return phi_at(S, klMax, x, r, gap2);
}

// Where the search for the optimal value ended: done, with the value; or
// not, with the bracket [lo, hi] of the root and the point z to go on from.
struct Optimum {
    bool done;
    double value, lo, hi, z;
};

// Evaluations of the quick search below at most, before it hands over.
constexpr int quick_evaluations = 6;

// The answer where the root lies beyond the end z of [z_deep, z_high] that
// the quick search reached (e the correction's factor E there): phi at that
// end, into o; false where it leaves the doubles.  Below z_deep phi lies
// within s e^z_deep of its minimum, far below the rounding of the mean
// where the unit is the mean offset; not of an answer taken from top, nor
// where the unit is floored far above the mean offset: the root search goes
// on below then.
QUORVEL_ALWAYS_INLINE bool beyond_end(const Frame &F, double c, double x, double z, double e,
                                      double lo, double hi, Optimum &o) {
    if (z == z_deep && phi_scale(F, c, x, e) < 0.5) {
        o = {false, NAN, -DBL_MAX, z, z};
        return true;
    }
    const double v = above_mean(F, c, x, e, 0.0);
    if (!(fabs(v) < INFINITY)) return false;
    o = {true, v, lo, hi, z};
    return true;
}

// Whether the quick search ends at the evaluation r at x = e^z (about the
// centre c, Km = K - klMax, e the correction's factor E) after a step of
// at most 2^-10: where the third-order term is below 2^-56 of phi's scale
// and K is well above its rounding, with phi less the second-order step to
// its minimum into v.
QUORVEL_ALWAYS_INLINE bool settled(const Frame &F, const Plain &r, double c, double x, double Km,
                                   double e, double step, double &v) {
    const double em = expm1(Km);
    const double corr = ((em * em) / (2.0 * exp(Km) * r.dK)) * x;
    if (!(2.0 * fabs(corr * step) <= 0x1p-56 * phi_scale(F, c, x, e) &&
          r.err * DBL_EPSILON <= 0x1p-30 * r.K))
        return false;
    v = above_mean(F, c, x, e, corr);
    return true;
}

// The quick search's next point from z: the step's, or an end not yet
// tried where the step goes beyond it; false where it leaves the bracket.
QUORVEL_ALWAYS_INLINE bool next_point(double z, double step, double lo, double hi, bool lo_tried,
                                      bool hi_tried, double &next) {
    next = z - step;
    if (next <= lo && !lo_tried) next = lo;
    else if (next >= hi && !hi_tried) next = hi;
    else if (!(next > lo && next < hi)) return false;
    return true;
}

// The optimal value min phi (see phi) from points near the root of
// K = klMax, with the centre carried as by the root search.  At each point
// z the sums give phi and the derivatives of g(z) = log K - lk, so both
// Halley's step to the root and the second-order step to phi's minimum:
// with phi' = -expm1(K - klMax) and phi'' = -e^(K - klMax) K'(l),
// K'(l) = (dK/dz) / (x s), the minimum is phi - phi'^2 / (2 phi'') to within
// a third-order term, about the correction times the distance to the root
// in z.  The search ends there once that term is below 2^-56 of the unit s
// (of the centre's offset, where phi is taken from top: see phi_scale),
// without a last evaluation at the root itself.  A step beyond an end of
// [z_deep, z_high] not yet tried goes to that end, and where g keeps its
// sign there the answer is phi at that end, as the root search would give
// it.  It hands over where the sums fail, a step leaves the bracket, or
// after quick_evaluations.
inline Optimum optimum(Search &S, double klMax) {
    const Frame &F = S.F;
    double lo = z_deep, hi = z_high, z = index_start(S, klMax, lo);
    // far above the offsets the weights' mean is the mean under p, a better
    // centre than one carried from a point near top (the zero-entry test's):
    // phi's two terms in offsets, dbar - c and (x + c) E, would cancel
    if (above_log_dbar(F, z)) S.c = F.dbar;
    bool lo_tried = false, hi_tried = false;
    for (int n = 0; n < quick_evaluations; ++n) {  // ends after quick_evaluations at most
        const double x = exp(z);
        const Plain r = S.at<true>(z, x);
        const double c = S.used;
        if (!(r.K > 0 && r.dK < 0 && fabs(r.ddK) < INFINITY)) break;
        const double g = log(r.K) - S.lk, g1 = r.dK / r.K, g2 = r.ddK / r.K - g1 * g1;
        // the correction, in offsets, and phi with it: made where the search
        // may end, as the next point needs neither
        const double Km = r.K - klMax;
        const auto E = [&] { return -expm1(Km - r.l1y()); };
        if ((z == lo && g < 0) || (z == hi && g > 0)) {  // the root lies beyond this end
            Optimum o;
            if (beyond_end(F, c, x, z, E(), lo, hi, o)) return o;
            break;
        }
        if (g > 0) {  // K falls in z: the root lies above
            lo = z;
            lo_tried = true;
        } else {
            hi = z;
            hi_tried = true;
        }
        const double step = halley_step(g, g1, g2).step;
        // (a step is only as good as g: not where K is within its rounding
        // of nothing, as far from the root about a centre carried from a
        // point near top)
        double v;
        if (fabs(step) <= 0x1p-10 && settled(F, r, c, x, Km, E(), step, v)) {
            if (fabs(v) < INFINITY) return {true, v, lo, hi, z};
            break;
        }
        double next;
        if (!next_point(z, step, lo, hi, lo_tried, hi_tried, next)) break;
        z = next;
    }
    return {false, NAN, lo, hi, z};
}

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
