// Inline forms of the divergences, shared by the exported kernels and by the
// index kernels, which inline them into their bisection loop.
//
// Every line is one rounded double operation in the order written; the build
// forbids contraction, so no product and sum fuse.
#ifndef QUORVEL_DIVERGENCE_HPP
#define QUORVEL_DIVERGENCE_HPP

#include <math.h>

#include "crmath_switch.hpp"

QUORVEL_NAMESPACE_BEGIN

constexpr double eps = 1e-15;
constexpr double one_minus_eps = 1.0 - eps;  // 0.999999999999999, 9 ulp below 1

// Into [eps, 1 - eps]; the upper test comes first, so NaN and +inf go to 1 - eps.
// Written as two selections in a row (the same result: a v below 1 - eps
// keeps it, anything else becomes 1 - eps, which passes the lower test), so
// that each compiles to one minsd or maxsd instead of a branch.
inline double clamp_prob(double v) {
    v = v < one_minus_eps ? v : one_minus_eps;
    return v > eps ? v : eps;
}

// Raise to eps; NaN goes to eps, +inf stays.
inline double clamp_low(double v) { return v > eps ? v : eps; }

inline double bern(double p, double q) {
    p = clamp_prob(p);
    q = clamp_prob(q);
    const double t1 = log(p / q);
    const double t2 = log((1.0 - p) / (1.0 - q));
    return p * t1 + (1.0 - p) * t2;
}

inline double poisson(double x, double y) {
    x = clamp_low(x);
    y = clamp_low(y);
    return x * log(x / y) + (y - x);
}

inline double expo(double x, double y) {
    x = clamp_low(x);
    y = clamp_low(y);
    const double r = x / y;
    return (r - 1.0) - log(r);
}

// The Gamma divergence at a common shape a: a times the exponential one.
inline double gamma_div(double x, double y, double a) { return expo(x, y) * a; }

inline double gauss(double x, double y, double sig2) {
    const double t = x - y;
    return (t * t) / (sig2 + sig2);
}

QUORVEL_NAMESPACE_END  // quorvel

#endif
