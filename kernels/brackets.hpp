// The search brackets of the bisection indexes, upper and lower: each fact
// once, for the kernels, the fuzzers and the benchmark.  (The Python test
// model and the plain-Python baseline keep their own copies on purpose: a
// reference must not share code with what it checks.)
#ifndef QUORVEL_BRACKETS_HPP
#define QUORVEL_BRACKETS_HPP

#include <float.h>
#include <math.h>

#include "compiler.hpp"
#include "crmath_switch.hpp"

#include "divergence_formulas.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace bracket {

// Where a formula below overflows although the index is a finite double, its
// end is written another way; where it is finite, it is the only form, so
// every finite end keeps its bits.  An upper end that overflows still is
// one, but a bisection from a finite end to +inf answers +inf at its first
// midpoint: it is taken as the largest double instead where the divergence
// there is above d, which puts the root below it.  (+inf stays where the
// divergence is at most d all the way: the index is then not a finite double.)
template <double (*Div)(double, double)>
inline double finite_upper(double x, double d) { return Div(x, DBL_MAX) > d ? DBL_MAX : INFINITY; }

// sqrt(d * d + k * d) for d >= 0 where d * d overflows: d sqrt(1 + k/d).
inline double wide_root(double d, double k) { return d * sqrt(1.0 + k / d); }

// The Gaussian indexes of variance sig2, x + sqrt(2 sig2 d) and x - sqrt(2 sig2
// d): the points at which (q - x)^2 / (2 sig2) reaches d.
inline double gauss_upper(double x, double d, double sig2) { return x + sqrt(d * (sig2 + sig2)); }
inline double gauss_lower(double x, double d, double sig2) { return x - sqrt(d * (sig2 + sig2)); }

// Bernoulli: Pinsker's inequality kl(x, q) >= 2 (q - x)^2 puts the root at or
// below x + sqrt(d / 2); the bracket uses the looser Gaussian index of
// variance bern_sig2 = 1, x + sqrt(2 d), capped at the largest probability 1.
constexpr double bern_sig2 = 1.0;
constexpr double bern_cap = 1.0;

inline double bern_upper(double x, double d) {
    const double g = gauss_upper(x, d, bern_sig2);
    return g < bern_cap ? g : bern_cap;
}

// Poisson: for q >= x, log(q/x) >= 2 (q - x) / (q + x) bounds the divergence
// x log(x/q) + q - x from below by (q - x)^2 / (q + x) >= (q - x)^2 / (2q),
// so the root lies at or below the larger root of (q - x)^2 = 2 q d.
// For x >= 0 and d >= 0 the end is finite but where d * d overflows (d above
// about 1.3e154), or where it is +inf or NaN: then d = 0 gives x (an
// infinite x times d = 0 made the end NaN), d = +inf gives +inf (a zero x
// times d made it NaN), and otherwise d sqrt(1 + 2x/d) stands for the square
// root, with the largest double for an end that still overflows.
inline double poisson_upper(double x, double d) {
    const double u = (x + d) + sqrt((x + x) * d + d * d);
    if (QUORVEL_UNLIKELY(!isfinite(u) && x >= 0.0 && d >= 0.0)) {
        if (d == 0.0 || d == INFINITY)
            return d == 0.0 ? x : d;
        if (isfinite(x)) {
            const double w = (x + d) + wide_root(d, x + x);
            return isfinite(w) ? w : finite_upper<poisson>(x, d);
        }
    }
    return u;
}

// Exponential: with r = x/q in (0, 1] the divergence is g(r) = r - 1 - log r,
// decreasing in r, so an r with g(r) <= d gives a lower end x/r and one with
// g(r) >= d an upper end.
// - x e^d: g(r) <= -log r, so g(e^-d) <= d.
// - x / ((1 + d) - sqrt(d^2 + 2d)): log z <= (z - 1/z) / 2 for z = 1/r >= 1
//   gives g(r) <= (1 - r)^2 / (2r), whose smaller root at d is that r.
// - x / ((1 + 2d/3) - sqrt(4d^2/9 + 2d)): -log(1 - w) - w >= w^2 / (2 - 4w/3)
//   for w = 1 - r in [0, 1) (termwise, w^k / k against (2/3)^(k-2) w^k / 2),
//   and w^2 = 2d - 4dw/3, a quadratic in w, is solved for r = 1 - w.
// - x e^(d + 1): g(e^-(d+1)) = d + e^-(d+1) >= d.
// The thresholds are where the tighter of the two forms changes (measured on a
// grid of d): below 1.61 x e^d is the higher lower end, below 0.77 the
// square-root form the lower upper end.
constexpr double exp_lower_switch = 1.61;
constexpr double exp_upper_switch = 0.77;
constexpr double two_thirds = 0.6666666666666666;   // nearest double to 2/3
constexpr double four_ninths = 0.4444444444444444;  // nearest double to 4/9

// The divergence raises a mean below eps to eps (clamp_low), so for
// 0 < x < eps it is the divergence from eps, whose root eps / r lies far
// above the ends that x itself gives: for x = 1e-300 at d = 700 the upper
// end x e^(d + 1) is 2.8e4 and the root 2.8e289.  Both ends are then taken
// at the mean the divergence sees, and the index is that of eps bit for bit.
// At d = 0 the index stays x itself (both ends x, no evaluation), and a d
// below 0 or NaN, or a mean outside the domain (x <= 0, NaN), keeps the ends
// that its formulas give.
inline double exp_mean(double x, double d) { return x > 0.0 && x < eps && d > 0.0 ? eps : x; }

// At d = +inf the square-root form is x / (inf - inf); its limit, about
// 2 x d, is taken instead: +inf for x > 0 (the index is unbounded), -inf for
// x < 0, and +inf for a zero x too: the divergence from the clamped mean is
// finite at every finite q, so no q is too far.
inline double exp_lower(double x, double d) {
    x = exp_mean(x, d);
    if (d < exp_lower_switch)
        return x * exp(d);
    if (QUORVEL_UNLIKELY(d == INFINITY))
        return x < 0.0 ? -INFINITY : x >= 0.0 ? INFINITY : x;
    return x / ((1.0 + d) - sqrt(d * d + 2.0 * d));
}

// An end that overflows for a finite x > 0 (x e^(d + 1) above the largest
// double) is the largest double where the root lies below it; d = +inf
// gives +inf for x = 0 too, as the lower end.
inline double exp_upper(double x, double d) {
    x = exp_mean(x, d);
    const double u = d < exp_upper_switch
        ? x / ((1.0 + two_thirds * d) - sqrt(four_ninths * d * d + 2.0 * d))
        : x * exp(d + 1.0);
    if (QUORVEL_UNLIKELY(!isfinite(u) && x >= 0.0 && d >= 0.0)) {
        if (d == INFINITY)
            return d;
        if (isfinite(x))
            return finite_upper<expo>(x, d);
    }
    return u;
}

// The lower indexes search q <= x, so x is the upper end of every bracket but
// the exponential one; the lower ends follow, raised to 0 where the means are
// not negative.  They enclose the root in exact arithmetic; computed, an end
// can lie a unit in the last place inside the exact bound, which only a root
// within the divergence's own rounding of the bound could notice.

// v if v > 0, else 0 (NaN included).
inline double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }

// Bernoulli: Pinsker's inequality kl(x, q) >= 2 (x - q)^2 puts the root at or
// above x - sqrt(d/2), the Gaussian lower index of variance lcb_bern_sig2 =
// 1/4, raised to 0.
constexpr double lcb_bern_sig2 = 0.25;

inline double lcb_bern_lower(double x, double d) {
    return at_least_zero(gauss_lower(x, d, lcb_bern_sig2));
}

// Poisson: for q <= x the divergence x log(x/q) + q - x has second derivative
// x/q^2 >= 1/x and vanishes with its slope at q = x, so it is at least
// (x - q)^2 / (2x); div <= d thus needs q >= x - sqrt(2 x d).
inline double lcb_poisson_lower(double x, double d) {
    return at_least_zero(x - sqrt((x + x) * d));
}

// Exponential: for q <= x the divergence is g(r) = r - 1 - log r with
// r = x/q >= 1, increasing in r; the index is x / r at the r >= 1 with
// g(r) = d.  Two bounds of log r for r = 1 + t >= 1 enclose that r:
// - log r <= (r - 1/r)/2 gives g(r) >= (r - 1)^2 / (2r), so
//   r <= (1 + d) + sqrt(d^2 + 2d), the larger root of (r - 1)^2 = 2 r d;
// - log(1 + t) >= 2t / (2 + t) gives g(r) <= t^2 / (2 + t), so
//   t >= (d + sqrt(d^2 + 8d)) / 2.
// Both are 1 at d = 0, so both ends are x and no divergence is evaluated.
// Where d * d overflows (d > 0 finite, above about 1.3e154) and x > 0,
// d sqrt(1 + k/d) stands for the square root, which would be +inf and make
// both ends 0.
// A mean below eps keeps its own ends, unlike the upper index's: the
// divergence from it to every q <= x is that of eps to eps, 0, so no root
// lies below x and the search answers its lower end, a q <= x of divergence
// 0.  The ends of eps would lie above x wherever x < eps / r.
inline bool lcb_exp_wide(double x, double d, double s) {
    return s == INFINITY && x > 0.0 && d > 0.0 && d < INFINITY;
}

inline double lcb_exp_lower(double x, double d) {
    const double s = d * d + 2.0 * d;
    const double r = QUORVEL_UNLIKELY(lcb_exp_wide(x, d, s)) ? wide_root(d, 2.0) : sqrt(s);
    return x / ((1.0 + d) + r);
}

inline double lcb_exp_upper(double x, double d) {
    const double s = d * d + 8.0 * d;
    const double r = QUORVEL_UNLIKELY(lcb_exp_wide(x, d, s)) ? wide_root(d, 8.0) : sqrt(s);
    return x / (1.0 + (d + r) * 0.5);
}

}  // namespace bracket
QUORVEL_NAMESPACE_END  // quorvel

#endif
