// The elementary functions of doubles that the frame, its sums and the
// answers take, each without a call of the C runtime: the lesser and the
// greater, a rough logarithm for decisions, log(e^a + e^b), powers of 2 and
// the next double from their bits, and a weight from its logarithm.  Not
// exported.
#ifndef QUORVEL_DUAL_MATH_HPP
#define QUORVEL_DUAL_MATH_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// The lesser and the greater of two numbers that are not NaN, inline (the
// library's fmin and fmax are calls, which keep every sum of a loop out of
// the registers).
inline double lesser(double a, double b) { return b < a ? b : a; }
inline double greater(double a, double b) { return b > a ? b : a; }

// log d for a normal d > 0 to within 2^-19, with no call: d = 2^k m, m in
// [sqrt(1/2), sqrt(2)), log m = 2 atanh(t), t = (m - 1) / (m + 1), |t| <=
// 0.1716, by its series to t^5: the terms left out sum to at most
// 2 |t|^7 / (7 (1 - t^2)) < 1.3e-6.  For decisions whose margin is wider.
inline double rough_log(double d) {
    uint64_t b;
    __builtin_memcpy(&b, &d, sizeof b);
    int k = (int)(b >> 52) - 1023;
    b = (b & 0x000fffffffffffffull) | 0x3ff0000000000000ull;  // m in [1, 2)
    double m;
    __builtin_memcpy(&m, &b, sizeof m);
    if (m > 1.4142135623730951) m *= 0.5, ++k;
    const double t = (m - 1.0) / (m + 1.0), t2 = t * t;
    return k * 0.6931471805599453 + 2.0 * t * (1.0 + t2 * (1.0 / 3.0 + t2 * 0.2));
}

// log(e^a + e^b) without overflow.
inline double log_add(double a, double b) {
    if (a < b) {
        const double t = a;
        a = b;
        b = t;
    }
    return b == -INFINITY ? a : a + log1p(exp(b - a));
}

// 2^k exactly where it is a double (k from -1074 to 1023), 0 below and inf
// above, made from its bits (no libc call): a biased exponent for the
// normal powers, one significand bit for the subnormal ones.
inline double pow2(int k) {
    if (k > 1023) return INFINITY;
    if (k < -1074) return 0.0;
    const uint64_t b = k >= -1022 ? (uint64_t)(k + 1023) << 52 : (uint64_t)1 << (k + 1074);
    double r;
    __builtin_memcpy(&r, &b, sizeof r);
    return r;
}

// The next double above a q with 0 <= q < inf, from its bits (nextafter is
// a call).
inline double up(double q) {
    uint64_t b;
    __builtin_memcpy(&b, &q, sizeof b);
    ++b;
    __builtin_memcpy(&q, &b, sizeof q);
    return q;
}

// A weight from its logarithm: a subnormal one rounded up, never down, so
// that the divergence stays within the budget (exp errs by at most an ulp),
// and one below the doubles kept at the smallest subnormal, since the
// optimum gives every positive entry a weight and a zero would make the
// divergence infinite.
inline double from_log(double l) {
    const double w = exp(l);
    return w >= DBL_MIN ? w : up(w);
}

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
