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
// The brackets, with where each end comes from, are in brackets.hpp.
#include "quorvel.h"
#include "bisect.hpp"
#include "brackets.hpp"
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

}  // namespace

double _kllcbGauss(double x, double d, double sig2) { return bracket::gauss_lower(x, d, sig2); }

double _kllcbPoisson(double x, double d, double precision) {
    return lower_search<poisson>(x, d, bracket::lcb_poisson_lower(x, d), x, precision);
}

double _kllcbBern(double x, double d, double precision) {
    return lower_search<bern>(x, d, bracket::lcb_bern_lower(x, d), x, precision);
}

double _kllcbExp(double x, double d, double precision) {
    return lower_search<expo>(x, d, bracket::lcb_exp_lower(x, d), bracket::lcb_exp_upper(x, d),
                              precision);
}

// Shape 1: the Gamma divergence is the exponential one times 1.0, exactly, so
// the same search serves both and the index equals _kllcbExp bit for bit.
double _kllcbGamma(double x, double d, double precision) { return _kllcbExp(x, d, precision); }
