// The KL-LCB lower confidence indexes: the smallest mean q <= x whose
// divergence from x is at most d.
//
// Each bisection one is the upper search mirrored.  In negated coordinates
// m' = -m the candidate mean grows as q shrinks, so the smallest q in
// [lowerbound, u] with div(x, q) <= d is minus the largest m' in
// [-u, -lowerbound] with div(x, -m') <= d, which the bisection of the upper
// indexes finds.  Negation is exact, so the widths are the same doubles, and
// (l' + u') * 0.5 = -((l + u) * 0.5) for every bracket whose ends are not
// opposite (a zero sum of opposite ends is +0 both ways; none of these
// brackets is symmetric about 0 with iterations to run).  Every decision is
// then the direct search's, with the same iteration count and the same
// reasons to end, and the result is the direct search's, but for the sign of
// a zero result, which the final 0.0 - m' makes +0.
//
// The ends below enclose the root in exact arithmetic; computed, an end can
// lie a unit in the last place inside the exact bound, which only a root
// within the divergence's own rounding of the bound could notice.
#include "quorvel.h"
#include "bisect.hpp"
#include "divergence.hpp"

using namespace quorvel;

namespace {

// The divergence at the candidate -m, as a function object the bisection
// inlines.
template <double (*Div)(double, double)>
struct mirrored {
    double operator()(double x, double m) const { return Div(x, -m); }
};

// Smallest q in [lowerbound, u] with div(x, q) <= d.
template <double (*Div)(double, double)>
inline double lower_search(double x, double d, double lowerbound, double u, double precision) {
    return 0.0 - bisect(x, d, mirrored<Div>{}, -u, -lowerbound, precision);
}

// v if v > 0, else 0 (NaN included).
inline double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

double _kllcbGauss(double x, double d, double sig2) {
    return x - sqrt(d * (sig2 + sig2));
}

// Lower end: for q <= x the Poisson divergence x log(x/q) + q - x has second
// derivative x/q^2 >= 1/x and vanishes with its slope at q = x, so it is at
// least (x - q)^2 / (2x); div <= d thus needs q >= x - sqrt(2 x d).
double _kllcbPoisson(double x, double d, double precision) {
    const double lowerbound = at_least_zero(x - sqrt((x + x) * d));
    return lower_search<poisson>(x, d, lowerbound, x, precision);
}

// Lower end from Pinsker's inequality, kl(x, q) >= 2 (x - q)^2: q >= x -
// sqrt(d/2), the Gaussian lower index of variance 1/4, raised to 0.
double _kllcbBern(double x, double d, double precision) {
    const double lowerbound = at_least_zero(_kllcbGauss(x, d, 0.25));
    return lower_search<bern>(x, d, lowerbound, x, precision);
}

namespace {

// For q <= x the exponential divergence is g(r) = r - 1 - log r with
// r = x/q >= 1, increasing in r; the index is x / r at the r >= 1 with
// g(r) = d.  Two bounds of log r for r = 1 + t >= 1 enclose that r:
// - log r <= (r - 1/r)/2 gives g(r) >= (r - 1)^2 / (2r), so
//   r <= (1 + d) + sqrt(d^2 + 2d), the larger root of (r - 1)^2 = 2 r d;
// - log(1 + t) >= 2t / (2 + t) gives g(r) <= t^2 / (2 + t), so
//   t >= (d + sqrt(d^2 + 8d)) / 2.
// Both are 1 at d = 0, so both ends are x and no divergence is evaluated.
inline double exp_lowerbound(double x, double d) {
    return x / ((1.0 + d) + sqrt(d * d + 2.0 * d));
}

inline double exp_upperbound(double x, double d) {
    return x / (1.0 + (d + sqrt(d * d + 8.0 * d)) * 0.5);
}

inline double gamma_shape1(double x, double y) { return gamma_div(x, y, 1.0); }

}  // namespace

double _kllcbExp(double x, double d, double precision) {
    return lower_search<expo>(x, d, exp_lowerbound(x, d), exp_upperbound(x, d), precision);
}

// Shape 1: the Gamma divergence is the exponential one times 1.0, exactly, so
// the index equals _kllcbExp bit for bit.
double _kllcbGamma(double x, double d, double precision) {
    return lower_search<gamma_shape1>(x, d, exp_lowerbound(x, d), exp_upperbound(x, d),
                                      precision);
}
