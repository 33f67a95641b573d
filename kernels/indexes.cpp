// The bisection solver and the five KL-UCB indexes, exported.
#include "quorvel.h"
#include "bisect.hpp"
#include "divergence.hpp"

using namespace quorvel;

double _klucb(double x, double d, quorvel_div div, double l, double u, double precision) {
    return bisect(x, d, div, l, u, precision);
}

double _klucbGauss(double x, double d, double sig2) {
    return x + sqrt(d * (sig2 + sig2));
}

// Upper end: the larger root of (q - x)^2 = 2 q d, which bounds the
// Poisson divergence from above for q >= x.
double _klucbPoisson(double x, double d, double precision) {
    const double upperbound = (x + d) + sqrt((x + x) * d + d * d);
    return bisect(x, d, poisson, x, upperbound, precision);
}

// Upper end from Pinsker's inequality, kl(x, q) >= 2 (q - x)^2, loosened to
// the Gaussian index of variance 1, and capped at 1.
double _klucbBern(double x, double d, double precision) {
    const double g = _klucbGauss(x, d, 1.0);
    const double upperbound = g < 1.0 ? g : 1.0;
    return bisect(x, d, bern, x, upperbound, precision);
}

namespace {

// Closed-form ends enclosing the q >= x with x/q - 1 - log(x/q) = d, for
// x > 0 and d >= 0 (in exact arithmetic; both are x at d = 0).
inline double exp_lowerbound(double x, double d) {
    if (d < 1.61)
        return x * exp(d);
    return x / ((1.0 + d) - sqrt(d * d + 2.0 * d));
}

inline double exp_upperbound(double x, double d) {
    if (d < 0.77)
        return x / ((1.0 + 0.6666666666666666 * d) - sqrt(0.4444444444444444 * d * d + 2.0 * d));
    return x * exp(d + 1.0);
}

// The Gamma divergence at shape 1 as a divergence of two means.
inline double gamma_shape1(double x, double y) { return gamma_div(x, y, 1.0); }

}  // namespace

double _klucbExp(double x, double d, double precision) {
    return bisect(x, d, expo, exp_lowerbound(x, d), exp_upperbound(x, d), precision);
}

// The Gamma index at shape 1.  Its divergence, a * ((r - 1) - log r) with
// r = x/q, is the exponential one times the shape; at shape 1 the product is
// exact, so the exponential bracket encloses the root for every x > 0, d >= 0,
// and the index equals _klucbExp bit for bit.
double _klucbGamma(double x, double d, double precision) {
    return bisect(x, d, gamma_shape1, exp_lowerbound(x, d), exp_upperbound(x, d), precision);
}
