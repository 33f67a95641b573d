// Inline forms of the divergences, shared by the exported kernels and by the
// index kernels, which inline them into their bisection loop.
//
// Every line is one rounded double operation in the order written; the build
// forbids contraction, so no product and sum fuse.
#ifndef QUORVEL_DIVERGENCE_HPP
#define QUORVEL_DIVERGENCE_HPP

#include <math.h>

#include "crmath_switch.hpp"
#include "lanes.hpp"

QUORVEL_NAMESPACE_BEGIN

constexpr double eps = 1e-15;
constexpr double one_minus_eps = 1.0 - eps;  // 0.999999999999999, 9 ulp below 1

// v where v < c, else c; v where v > c, else c (a NaN v gives c either
// way).  On lanes (lanes::wide::value), the same choice per lane.
inline double below_or(double v, double c) { return v < c ? v : c; }
inline double above_or(double v, double c) { return v > c ? v : c; }
inline lanes::wide::value below_or(lanes::wide::value v, double c) {
    const lanes::wide::vec cv = lanes::wide::splat(c);
    return {lanes::wide::select(lanes::wide::lt(v.v, cv), v.v, cv)};
}
inline lanes::wide::value above_or(lanes::wide::value v, double c) {
    const lanes::wide::vec cv = lanes::wide::splat(c);
    return {lanes::wide::select(lanes::wide::gt(v.v, cv), v.v, cv)};
}

// Into [eps, 1 - eps]; the upper test comes first, so NaN and +inf go to 1 - eps.
// Written as two selections in a row (the same result: a v below 1 - eps
// keeps it, anything else becomes 1 - eps, which passes the lower test), so
// that each compiles to one minsd or maxsd instead of a branch.
template <class T> inline T clamp_prob(T v) { return above_or(below_or(v, one_minus_eps), eps); }

// Raise to eps; NaN goes to eps, +inf stays.
template <class T> inline T clamp_low(T v) { return above_or(v, eps); }

// The divergences over doubles, or over lanes of them (lanes::wide::value,
// each lane the double's bits: the same operations, and the lanes' log).
template <class T> inline T bern(T p, T q) {
    p = clamp_prob(p);
    q = clamp_prob(q);
    const T t1 = log(p / q);
    const T t2 = log((1.0 - p) / (1.0 - q));
    return p * t1 + (1.0 - p) * t2;
}

template <class T> inline T poisson(T x, T y) {
    x = clamp_low(x);
    y = clamp_low(y);
    return x * log(x / y) + (y - x);
}

template <class T> inline T expo(T x, T y) {
    x = clamp_low(x);
    y = clamp_low(y);
    const T r = x / y;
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
