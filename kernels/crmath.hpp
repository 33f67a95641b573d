// Correctly rounded log, exp, log1p, expm1, sinh and asinh: for every double
// argument, the double nearest the exact value (ties cannot occur: the exact
// value of each at a double other than the exact cases below is
// transcendental, by Lindemann-Weierstrass).  Only IEEE double operations
// (+ - * / sqrt, one rounding each, contraction off) and integer operations,
// so every CPU and C runtime gives the same bits.
//
// Each function is Ziv's scheme:
//   1. a fast evaluation in double-double arithmetic (a table and a short
//      Taylor polynomial) with a proven relative error bound eps, below;
//   2. the rounding test `decide`: if every value within the bound rounds to
//      the same double, that double is the answer;
//   3. otherwise (one argument in 10^5 to 10^4, measured) the same function
//      in multiprecision integer arithmetic (Big<N>, 32 N bits) with a proven
//      error bound, rounded by `round_big` where that bound decides: at 256
//      bits (within 2^-230), else at 512 (2^-490), taken as final.  The
//      searches for the worst cases of exp and log over all doubles
//      (Lefevre and Muller, 2001) find none nearer a midpoint than about
//      2^-118, relative, so 256 bits decide every argument of those.
//
// The tables, the polynomials' truncation and coefficient errors and the
// table errors come from bench/crmath_fit.py (kernels/crmath_tables.hpp);
// each margin is tied to its bound by a static_assert.  Special values
// follow C's Annex F: log(+-0) = -inf, log(x < 0) = NaN, exp(+-0) = 1,
// expm1, log1p, sinh, asinh keep the sign of zero, overflow gives inf,
// underflow the correctly rounded subnormal or zero.  log also takes two
// lanes (lanes.hpp) at once, with the same bits.
#pragma once

#include <math.h>    // INFINITY, NAN and sqrt only (IEEE, correctly rounded)
#include <stdint.h>
#include <string.h>

#include "compiler.hpp"
#include "crmath_tables.hpp"
#include "lanes.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace crmath {
namespace detail {

using namespace tables;

constexpr double kInf = (double)INFINITY;
const double kNaN = (double)NAN;

inline uint64_t bits_of(double x) { uint64_t u; memcpy(&u, &x, sizeof u); return u; }
inline double from_bits(uint64_t u) { double x; memcpy(&x, &u, sizeof x); return x; }
// 2^k for -1022 <= k <= 1023
inline double pow2(int k) { return from_bits((uint64_t)(k + 1023) << 52); }
// v 2^k with one rounding at most (none where the result is representable)
inline double scale2(double v, int k) {
    if (k > 1023) { v *= 0x1p1023; k -= 1023; if (k > 1023) { v *= 0x1p1023; k = k - 1023 > 1023 ? 1023 : k - 1023; } }
    if (k < -1022) { v *= 0x1p-968; k += 968; if (k < -1022) { v *= 0x1p-968; k = k + 968 < -1022 ? -1022 : k + 968; } }
    return v * pow2(k);
}
inline double fabs_(double x) { return from_bits(bits_of(x) & 0x7fffffffffffffffull); }

// --- double-double, on doubles or on two lanes (V2) ----------------------
template <class T> struct DDT { T hi, lo; };
using DD = DDT<double>;
// a + b = hi + lo exactly
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> two_sum(T a, T b) {
    const T s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
// a + b = hi + lo exactly, where a == 0 or |a| >= |b|
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> fast_two_sum(T a, T b) {
    const T s = a + b;
    return {s, b - (s - a)};
}
// a b = hi + lo exactly (Dekker, Veltkamp's split), for |a|, |b| < 2^995 and
// no underflow in lo
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> two_prod(T a, T b) {
    const T p = a * b;
    const T ta = 134217729.0 * a, ah = ta - (ta - a), al = a - ah;
    const T tb = 134217729.0 * b, bh = tb - (tb - b), bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}
// a b as two_prod gives it, with b's split bh + bl given (from a table)
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> two_prod_split(T a, T b, T bh, T bl) {
    const T p = a * b;
    const T ta = 134217729.0 * a, ah = ta - (ta - a), al = a - ah;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}
// a^2 = hi + lo exactly (two_prod(a, a), each partial sum exact)
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> two_sqr(T a) {
    const T p = a * a;
    const T ta = 134217729.0 * a, ah = ta - (ta - a), al = a - ah;
    return {p, ((ah * ah - p) + 2.0 * (ah * al)) + al * al};
}
// Two lanes with the operators of double, each lane rounded as a double.
struct V2 { lanes::vec v; };
// two doubles as a pair, made by a select, not a load of what was just
// stored lane by lane (which stalls the load)
inline V2 pair(const double *v) {
    return V2{lanes::select(lanes::from_bools(true, false), lanes::splat(v[0]), lanes::splat(v[1]))};
}
inline V2 operator+(V2 a, V2 b) { return {lanes::add(a.v, b.v)}; }
inline V2 operator-(V2 a, V2 b) { return {lanes::sub(a.v, b.v)}; }
inline V2 operator*(V2 a, V2 b) { return {lanes::mul(a.v, b.v)}; }
inline V2 operator+(V2 a, double b) { return a + V2{lanes::splat(b)}; }
inline V2 operator-(V2 a, double b) { return a - V2{lanes::splat(b)}; }
inline V2 operator+(double a, V2 b) { return V2{lanes::splat(a)} + b; }
inline V2 operator*(double a, V2 b) { return V2{lanes::splat(a)} * b; }
inline V2 operator*(V2 a, double b) { return a * V2{lanes::splat(b)}; }

// The rounding test.  y is within err of h + l, |l| <= 2^-52 |h|.  If
// err <= 2^-56 |h|, e below is at least err + 2^-101 |h| after its own
// rounding, and the rounding of l -+ e (at most 2^-53 (|l| + e) <= 2^-104
// |h|) cannot carry l - e above l - err nor l + e below l + err; as rounding
// is monotone, rn(h + rn(l - e)) <= rn(y) <= rn(h + rn(l + e)), so when the
// two agree they are rn(y).
inline bool decide(double h, double l, double err, double &out) {
    const double ah = fabs_(h);
    if (!(err <= 0x1p-56 * ah)) return false;
    const double e = err + 0x1p-100 * ah;
    const double a = h + (l - e), b = h + (l + e);
    if (a != b) return false;
    out = a;
    return true;
}

// --- log ------------------------------------------------------------------
// log(a + b) = hi + lo, a > 0 finite, |b| <= 2^-53 a (b = 0, or the low part
// of a double-double).  a = 2^e m, m in [sqrt(1/2), sqrt 2), i = round(512 m),
// c = 512 / i rounded, r = m c - 1 (|r| <= kLogR):
//   log(a + b) = e ln 2 - log c + log(1 + r),  log(1 + r) = r - r^2/2 + r^3 P(r),
// P the Taylor polynomial 1/3 - r/4 + ... + r^6/9.
struct LogArg { double m, bs; int e; const LogRow *t; };
inline LogArg log_reduce(double a, double b) {
    uint64_t u = bits_of(a);
    int sub = 0;
    if (u < (1ull << 52)) {  // subnormal (then b == 0)
        u = bits_of(a * 0x1p64);
        sub = 64;
    }
    // a = 2^e m, m in [C, 2 C), C = rn(sqrt(1/2)), without a branch: as the
    // bits of positive doubles grow with them, e is the number of binades
    // from C's to a's, less one where a's significand is below C's: the
    // exponent field of u - C (offset to stay positive)
    const int e = (int)((u - 0x3fe6a09e667f3bcdull + 0x4000000000000000ull) >> 52) - 1024;
    const double m = from_bits(u - ((uint64_t)(int64_t)e << 52));
    const double bs = b == 0.0 ? 0.0 : scale2(b, -e);
    return {m, bs, e - sub, &kLog[(int)(m * kLogStep + 0.5) - kLogFirst]};
}
// the rest, on doubles or two lanes: e the exponent, (c, its split ch +
// cl, hi, lo) the row
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> log_eval(T m, T bs, T e, T c, T ch, T cl, T thi, T tlo) {
    // r = m c - 1 + b c: m c = p.hi + p.lo exactly, p.hi - 1 exact (Sterbenz)
    const DDT<T> p = two_prod_split(m, c, ch, cl);
    const DDT<T> r = two_sum(p.hi - 1.0, p.lo + bs * c);
    const T rh = r.hi, rl = r.lo;
    const DDT<T> s = two_sqr(rh);
    const DDT<T> v = two_sum(rh, -0.5 * s.hi);  // r - r^2/2 = v.hi + sigma + ...
    const T P = 1.0 / 3 + rh * (-1.0 / 4 + rh * (1.0 / 5 + rh * (-1.0 / 6 + rh * (1.0 / 7 + rh * (-1.0 / 8 + rh * (1.0 / 9))))));
    const T cubic = (rh * s.hi) * P;
    const T sigma = v.lo + (rl - (0.5 * s.lo + rh * rl));
    const T lambda = cubic + sigma;
    // e ln 2 + (hi + lo of -log c) + v.hi + lambda; e LN2H is exact (|e| < 2^11)
    const DDT<T> s1 = two_sum(e * LN2H, thi);
    const DDT<T> s2 = two_sum(s1.hi, v.hi);
    const T low = (s1.lo + s2.lo) + ((e * LN2L + tlo) + lambda);
    return fast_two_sum(s2.hi, low);
}
inline DD log_core(double a, double b) {
    const LogArg g = log_reduce(a, b);
    return log_eval(g.m, g.bs, (double)g.e, g.t->c, g.t->ch, g.t->cl, g.t->hi, g.t->lo);
}
// The error of log_core, relative to |log(a + b)| (W below), term by term,
// with u = 2^-53 and R = kLogR:
//   cubic: five roundings (s.hi, rh s.hi, Horner <= 2u, the product) on
//     |r^3 P| <= 0.3337 |r|^3: 5u 0.3337 R^2 |r|; rh for r in it: 1.01 u R^2 |r|
//   sigma: four roundings of terms <= 2u |r|, rl^2/2 dropped: 2^-102 |r|
//   lambda and the last additions of low: 2u (0.3337 R^2 + 2^-50) |r|
//   truncation after r^9 and the rounded 1/k: kLogTrunc |r|, kLogCoef |r|
// all relative to |r|, and |r| <= kLogRatio W (|log(1 + r)| >= 0.9993 |r| at
// c = 1, the script's ratio elsewhere); further, absolutely,
//   the rounding of b c in r (c != 1, so W >= 1/1025): 2^-103
//   the table: kLogTableErr; e ln 2 (|e| <= 1100, W >= 0.34 when e != 0):
//     1100 (u 2^-44 + kLn2SplitErr), and the rounding of e LN2L + t.lo: u 2^-33.
constexpr double kU = 0x1p-53;
constexpr double kLogPolyErr = 5 * kU * 0.3337 * kLogR * kLogR + 1.01 * kU * kLogR * kLogR + 0x1p-102 +
                               2 * kU * (0.3337 * kLogR * kLogR + 0x1p-50) + kLogTrunc + kLogCoef;
constexpr double kLogAbsErr = 1100 * (kU * 0x1p-44 + kLn2SplitErr) + kU * 0x1p-33;
constexpr double kLogEps = kLogPolyErr * kLogRatio / 0.9993 + (0x1p-103 + kLogTableErr) * 1025 + kLogAbsErr / 0.34;
// the margin used: the bound, widened for the use of the computed |hi| for W
constexpr double kLogMargin = 0x1p-69;
static_assert(kLogMargin >= kLogEps * (1 + 0x1p-60), "log's margin below its error bound");

// --- exp ------------------------------------------------------------------
// x = k ln2/128 + r, k = round(x 128/ln 2), r = x - k (CH + CL + CL2) with
// x - k CH exact (k CH has 53 bits, and |x - k CH| <= |x|); |r| <= kExpR.
struct Reduced { int k; double rh, rl; };
inline Reduced exp_reduce(double x) {  // |x| <= 746
    const double kd = (x * INV + 0x1.8p52) - 0x1.8p52;
    const double r1 = x - kd * CH;
    const DD p = two_prod_split(kd, CL, CLH, CLL);
    const DD r = two_sum(r1, -p.hi);
    return {(int)kd, r.hi, (r.lo - p.lo) - kd * CL2};
}
// exp(r) - 1 = hi + lo, r = rh + rl, |rl| <= 2^-61: r + r^2/2 + r^3 Q(r), Q the
// Taylor polynomial 1/6 + r/24 + ... + r^4/5040.
inline DD exp_poly(double rh, double rl) {
    const DD s = two_sqr(rh);
    const DD v = two_sum(rh, 0.5 * s.hi);
    const double Q = 1.0 / 6 + rh * (1.0 / 24 + rh * (1.0 / 120 + rh * (1.0 / 720 + rh * (1.0 / 5040))));
    const double cubic = (rh * s.hi) * Q;
    const double sigma = v.lo + (rl + (0.5 * s.lo + rh * rl));
    return {v.hi, cubic + sigma};
}
// The error of exp_poly, with R = kExpR: the cubic term's five roundings on
// |r^3 Q| <= 0.1671 R^3, its use of rh for r (2^-61 r^2/2), the rounding of
// lambda (u 0.1671 R^3 + 2^-113), the terms of sigma (2^-110), truncation and
// coefficients; absolutely (relative to exp(r) >= 0.997: below).  Relative to
// |r| (for expm1 at k = 0): the same terms divided by |r| <= R.
constexpr double kExpPolyAbs3 = 6 * kU * 0.1671;  // times R^3 (or r^2 |r|)
constexpr double kExpPolyErr = kExpPolyAbs3 * kExpR * kExpR * kExpR + 0x1p-61 * kExpR * kExpR / 2 + 0x1p-109 +
                               kExpTrunc + kExpCoef;
constexpr double kExpm1SmallEps = (kExpPolyAbs3 * kExpR * kExpR + 0x1p-61 * kExpR / 2 + kExpTrunc / kExpR +
                                   kExpCoef / kExpR) / (1 - kExpR / 2) + 0x1p-100;
constexpr double kExpm1SmallMargin = 0x1p-69;
static_assert(kExpm1SmallMargin >= kExpm1SmallEps * (1 + 0x1p-60), "expm1's margin below its error bound");

struct Scaled { int K; double hi, lo; };
// exp(x) = 2^K (hi + lo) (1 + d), |d| <= kExpEps, hi in [0.99, 2.01]
inline Scaled exp_core(double x) {
    const Reduced r = exp_reduce(x);
    const DD e1 = exp_poly(r.rh, r.rl);
    const int j = ((r.k % 128) + 128) % 128;
    const ExpRow &t = kExp[j];
    // T (1 + e1) = T + T e1.hi + T e1.lo, T = t.hi + t.lo; the large low term
    // T lambda is added last
    const DD p = two_prod_split(e1.hi, t.hi, t.hh, t.hl);
    const DD s1 = two_sum(t.hi, p.hi);
    const double low = (s1.lo + (p.lo + (t.lo + t.lo * e1.hi))) + t.hi * e1.lo;
    const DD h = fast_two_sum(s1.hi, low);
    return {(r.k - j) / 128, h.hi, h.lo};
}
// exp_core's error relative to T exp(r) (>= 0.997 T): exp_poly's, the
// rounding of t.hi lambda and of the last sum (u 2^-28 each, relative), the
// smaller terms of low (2^-100), the table (kExpTableErr) and r's (kExpArgErr,
// and 2^-110 for the rounding of rl).
constexpr double kExpEps = kExpPolyErr / 0.997 + 2 * kU * 0x1p-28 / 0.997 + 0x1p-100 + kExpTableErr + kExpArgErr + 0x1p-110;
constexpr double kExpMargin = 0x1p-77;
static_assert(kExpMargin >= kExpEps * (1 + 0x1p-60), "exp's margin below its error bound");

// expm1(x) = hi + lo within err, for 2^-54 <= |x| and -38 <= x <= 40
inline DD expm1_dd(double x, double &err) {
    const Reduced r = exp_reduce(x);
    if (r.k == 0) {  // r = x exactly, the error relative to |x|
        const DD e1 = exp_poly(r.rh, r.rl);
        const DD y = fast_two_sum(e1.hi, e1.lo);
        err = kExpm1SmallMargin * fabs_(y.hi);
        return y;
    }
    // |x| > ln 2/256 (1 - 2^-30): 2^K (hi + lo) - 1, K in [-55, 58]
    const Scaled c = exp_core(x);
    const double hs = scale2(c.hi, c.K), ls = scale2(c.lo, c.K);
    const DD a = two_sum(hs, -1.0);
    const DD y = fast_two_sum(a.hi, a.lo + ls);
    err = kExpMargin * hs + 0x1p-104 * (hs + fabs_(a.hi));
    return y;
}

// --- the quick paths -------------------------------------------------------
// A first evaluation, shorter than the double-double ones above, with a
// looser bound: for log its only rounded terms are the small ones, and its
// error is at most kLogQE2 r^2 + kLogQE0 (r below); for exp the product
// 2^(j/128) r is rounded, a relative error of about 2^-61.5.  The rounding
// test passes on all but about one argument in 10^4 (log away from 1) or
// one in 200 (exp); the others go on to the evaluations above.
//
// The test: y within err of h + l (real sums; h and l any doubles), and e >=
// err + u (|l| + e), which covers the roundings of l - e and l + e, so that
// rn(l - e) <= l - err and rn(l + e) >= l + err; as rounding is monotone,
// rn(h + rn(l - e)) <= rn(y) <= rn(h + rn(l + e)), and where the two agree
// they are rn(y).  The callers give h + l unjoined: h the exact part of the
// value, l the sum of the rest.
QUORVEL_ALWAYS_INLINE bool decided(double h, double l, double e, double &out) {
    const double a = h + (l - e), b = h + (l + e);
    out = a;
    return a == b;
}

// log(a + b), a = 2^e m positive and normal, |b| <= 2^-53 a, and |a - 1| >=
// 2^-10 where e = 0 (there, log_near_one).  m in [C', 2 C'), C' = 181/256,
// lies in cell j of kLogQ (the script's cells, of |r| <= kLogQR); with c =
// kLogQ[j].c on the grid 2^-10 (at most 11 bits) and m = m_h + m_l, m_h the
// leading 33 bits of m,
//   r = m c - 1 + b c = r_a + r_b,  r_a = m_h c - 1,  r_b = m_l c + b c,
// r_a exact (m_h c has at most 44 bits and lies in [1/2, 2]) and on the grid
// 2^-43, m_l c exact (|m_l c| < 2^-32), and
//   log(a + b) = (e LN2H + th + r_a) + ((e LN2L + tl) + r_b) + g(r),
//   g(r) = log(1 + r) - r = z (-1/2 + r/3) + z^2 ((-1/4 + r/5) + z (-1/6 + r/7)),
// z = r^2 (Estrin's order), the first group exact (each term on the grid
// 2^-43, the sum below 2^10): it is h of the rounding test, the rest its l.
struct Quick { double hi, lo, e; };
template <class T> QUORVEL_ALWAYS_INLINE T log_poly(T r) {
    const T z = r * r;
    const T t0 = -0.5 + r * (1.0 / 3), t1 = -0.25 + r * 0.2, t2 = -1.0 / 6 + r * (1.0 / 7);
    return z * t0 + (z * z) * (t1 + z * t2);
}
// The error, with u = 2^-53 and r~ = rn(r_a + r_b):
//   g's evaluation: z t0's four roundings (and 1/3's), 1.505 u r^2; the
//     rest's, below 2^-17 u r^2; the last sum, 0.501 u r^2; r~ for r:
//     |g'(r)| |r - r~| <= 1.01 u r~^2; truncation and coefficients (the
//     script's kLogQTrunc2 and kLogQCoef2, relative to r^2);
//   the four sums of the low part: u (|low| <= 2^-31.9 + 0.501 r~^2), the
//     first three below u 2^-33.9, u 2^-33.9 and u 2^-31.9;
//   the rounding of b c and of r_b where b != 0: u 2^-31.9 + 2^-104;
//   the table (kLogQTableErr) and e ln 2 (1075 kLn2SplitErr);
//   and the test's own u (|low| + e), 0.502 u r~^2 + u 2^-31.9.
// So e = kLogQE2 r~^2 + kLogQE0.
constexpr double kLogQE2 = 4.2 * kU;
static_assert(kLogQE2 >= (1.505 + 0x1p-17 + 0.501 + 1.01 + 0.501 + 0.502) * kU * (1 + 0x1p-50) + kLogQTrunc2 +
                             kLogQCoef2,
              "the quick log's r^2 term below its error bound");
constexpr double kLogQE0 = 0x1p-82;
static_assert(kLogQE0 >= kU * (0x1.1p-32 + 0x1.2p-34 + 0x1.2p-34 + 0x1.1p-32 + 0x1.1p-32 + 0x1.2p-32) + 0x1p-104 +
                             kLogQTableErr + 1075 * kLn2SplitErr,
              "the quick log's constant term below its error bound");
// the reduction: e, m_h, m_l, and the row
struct LogQArg { double e, mh, ml; const LogQRow *t; };
QUORVEL_ALWAYS_INLINE LogQArg log_quick_reduce(double a) {
    const uint64_t u = bits_of(a), v = u - kLogQBase;
    const int e = (int)((v + 0x4000000000000000ull) >> 52) - 1024;  // floor(v / 2^52)
    const uint64_t mu = u - ((uint64_t)(int64_t)e << 52);
    const double m = from_bits(mu), mh = from_bits(mu & ~((1ull << 20) - 1));
    return {(double)e, mh, m - mh, &kLogQ[(v >> 43) & 511]};
}
// the rest, on doubles or two lanes, rb = m_l c + b c given
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> log_quick_eval(T ed, T mh, T rb, T c, T th, T tl, T &err) {
    const T ra = mh * c - 1.0;
    const T s = (ed * LN2H + th) + ra;
    const T r = ra + rb;
    const T low = ((ed * LN2L + tl) + rb) + log_poly(r);
    err = kLogQE2 * (r * r) + kLogQE0;
    return {s, low};
}
QUORVEL_ALWAYS_INLINE Quick log_quick(double a, double b) {
    const LogQArg g = log_quick_reduce(a);
    const double c = g.t->c;
    const double rb = b == 0.0 ? g.ml * c : g.ml * c + scale2(b, -(int)g.e) * c;
    double err;
    const DD y = log_quick_eval(g.e, g.mh, rb, c, g.t->th, g.t->tl, err);
    return {y.hi, y.lo, err};
}
// log(1 + r) for |r| <= 2^-9 (r exact): r + g(r), within 2.01 u r^2 and the
// truncation and coefficients, and the test's u (|g| + e): kLogQE1 r^2.
constexpr double kLogQE1 = 2.6 * kU;
static_assert(kLogQE1 >= (1.505 + 0x1p-17 + 0.501 + 0.502) * kU * (1 + 0x1p-50) + kLogQTrunc2 + kLogQCoef2,
              "the quick log's bound near 1");
QUORVEL_ALWAYS_INLINE Quick log_near_one(double r) {
    return {r, log_poly(r), kLogQE1 * (r * r)};
}

// exp(x) = 2^K (hi + lo) within kExpQMargin of hi, |x| <= 746: x = k ln2/128
// + r as in exp_reduce, r = rh + rl from r1 - k CL by Fast2Sum (exact where
// |r1| >= |k CL|, else within 2^-77.7), and
//   2^(j/128) (1 + r + q),  q = z (1/2 + r/6) + z^2 ((1/24 + r/120) + z/720),
// z = r^2, with 2^(j/128) = th + tl and the product th rh rounded.
template <class T> QUORVEL_ALWAYS_INLINE T exp_poly_q(T r) {
    const T z = r * r;
    return z * (0.5 + r * (1.0 / 6)) + (z * z) * ((1.0 / 24 + r * (1.0 / 120)) + z * (1.0 / 720));
}
// the evaluation after k, on doubles or two lanes: 2^(j/128) = th + tl
template <class T> QUORVEL_ALWAYS_INLINE DDT<T> exp_quick_eval(T x, T kd, T th, T tl) {
    const T r1 = x - kd * CH, t = kd * CL;
    const T rh = r1 - t, rl = (r1 - rh) - t;
    const T q = exp_poly_q(rh);
    const DDT<T> s = fast_two_sum(th, th * rh);
    return {s.hi, s.lo + (tl + (th * (rl + q) + tl * rh))};
}
struct ExpQArg { double kd; int K; const ExpRow *t; };
QUORVEL_ALWAYS_INLINE ExpQArg exp_quick_reduce(double x) {
    const double km = x * INV + 0x1.8p52;
    const int k = (int)(int64_t)(bits_of(km) - bits_of(0x1.8p52)), j = k & 127;
    return {km - 0x1.8p52, (k - j) / 128, &kExp[j]};
}
QUORVEL_ALWAYS_INLINE Scaled exp_quick(double x) {
    const ExpQArg g = exp_quick_reduce(x);
    const DD h = exp_quick_eval(x, g.kd, g.t->hi, g.t->lo);
    return {g.K, h.hi, h.lo};
}
// The error relative to th, with R = kExpR (then relative to the result,
// at least 0.997 th): the product th rh, u R; rl for r in q, 1.01 u R^2; q's
// evaluation, 1.505 u R^2 and its last sum's 0.501 u R^2; truncation and
// coefficients; the rounding of rl + q, th (rl + q), tl (rl + q) dropped and
// the three sums, u 0.51 R^2 each; the reduction (2^-77.2 with k CL's and k
// CL2) and the table; and the test's u (|low| + e), below u (0.51 R^2 +
// 2^-51) th.
constexpr double kExpQEps = (kU * kExpR + (1.01 + 1.505 + 0.501 + 7 * 0.51) * kU * kExpR * kExpR + kExpQTrunc +
                             kExpQCoef + 0x1.cp-78 + kExpTableErr + kExpArgErr + kU * 0x1p-51) / 0.997;
constexpr double kExpQMargin = 0x1.8p-62;
static_assert(kExpQMargin >= kExpQEps * (1 + 0x1p-50), "the quick exp's margin below its error bound");
// expm1(x) for |x| < 0x1.6p-9 (so k = 0 and r = x exactly): x + q within
// 2.01 u x^2, the truncation (below 0.26 u x^2) and the coefficients, and
// the test's u (|q| + e), 0.502 u x^2
constexpr double kExpm1QE = 2.9 * kU;

// --- multiprecision: the accurate path --------------------------------------
// Big<N> is +-0.m[0] m[1] ... m[N-1] (base 2^32) 2^e, m[0] >= 2^31 (or all
// zero for 0).  Every operation truncates its exact result to N limbs, a
// relative error below 2^(1 - 32 N).
template <int N> struct Big {
    uint32_t m[N];
    int e;
    bool neg;
};
inline int clz32(uint32_t v) {
    int n = 0;
    while (!(v & 0x80000000u)) { v <<= 1; ++n; }
    return n;
}
// 0.w[0] ... w[len-1] 2^e, normalized and truncated
template <int N> Big<N> from_wide(const uint32_t *w, int len, int e, bool neg) {
    Big<N> r;
    r.neg = neg;
    int z = 0;
    while (z < len && w[z] == 0) ++z;
    if (z == len) {
        for (int i = 0; i < N; ++i) r.m[i] = 0;
        r.e = 0;
        return r;
    }
    const int s = clz32(w[z]);
    r.e = e - 32 * z - s;
    for (int i = 0; i < N; ++i) {
        const uint32_t hi = z + i < len ? w[z + i] : 0, lo = z + i + 1 < len ? w[z + i + 1] : 0;
        r.m[i] = s ? (hi << s) | (lo >> (32 - s)) : hi;
    }
    return r;
}
template <int N> bool is_zero(const Big<N> &a) { return a.m[0] == 0; }
template <int N> Big<N> from_u64(uint64_t v, int e, bool neg) {  // v 2^e exactly
    const uint32_t w[2] = {(uint32_t)(v >> 32), (uint32_t)v};
    return from_wide<N>(w, 2, e + 64, neg);
}
template <int N> Big<N> from_double(double x) {  // exact, x finite
    const uint64_t u = bits_of(x);
    const int be = (int)((u >> 52) & 0x7ff);
    const uint64_t f = u & 0x000fffffffffffffull;
    return be ? from_u64<N>(f | (1ull << 52), be - 1075, u >> 63) : from_u64<N>(f, -1074, u >> 63);
}
template <int N> Big<N> from_int(long v) { return from_u64<N>((uint64_t)(v < 0 ? -v : v), 0, v < 0); }
template <int N> Big<N> ln2() {  // truncated
    Big<N> r;
    for (int i = 0; i < N; ++i) r.m[i] = kLn2Limbs[i];
    r.e = 0;
    r.neg = false;
    return r;
}
template <int N> Big<N> neg(Big<N> a) { a.neg = !a.neg; return a; }
template <int N> Big<N> scaled(Big<N> a, int k) { a.e += k; return a; }
template <int N> int cmp_mag(const Big<N> &a, const Big<N> &b) {
    if (a.e != b.e) return a.e < b.e ? -1 : 1;
    for (int i = 0; i < N; ++i)
        if (a.m[i] != b.m[i]) return a.m[i] < b.m[i] ? -1 : 1;
    return 0;
}
// a + b: the smaller shifted into one guard limb past the larger's last, then
// the exact sum or difference of the two truncated.
template <int N> Big<N> add(const Big<N> &a, const Big<N> &b) {
    if (is_zero(b)) return a;
    if (is_zero(a)) return b;
    const bool swap = cmp_mag(a, b) < 0;
    const Big<N> &x = swap ? b : a, &y = swap ? a : b;
    uint32_t w[N + 2] = {0}, v[N + 2] = {0};  // [0] carry, [1..N] limbs, [N+1] guard
    for (int i = 0; i < N; ++i) w[i + 1] = x.m[i];
    const int d = x.e - y.e;
    if (d < 32 * (N + 1)) {
        const int L = d / 32, s = d % 32;
        for (int i = 0; i < N; ++i) {
            const int pos = 1 + i + L;
            if (pos <= N + 1) v[pos] |= s ? y.m[i] >> s : y.m[i];
            if (s && pos + 1 <= N + 1) v[pos + 1] |= y.m[i] << (32 - s);
        }
    }
    if (x.neg == y.neg) {
        uint64_t c = 0;
        for (int i = N + 1; i >= 0; --i) {
            c += (uint64_t)w[i] + v[i];
            w[i] = (uint32_t)c;
            c >>= 32;
        }
    } else {  // |x| >= |y| >= v
        int64_t bw = 0;
        for (int i = N + 1; i >= 0; --i) {
            int64_t t = (int64_t)w[i] - v[i] - bw;
            bw = t < 0;
            w[i] = (uint32_t)(t + (bw ? ((int64_t)1 << 32) : 0));
        }
    }
    return from_wide<N>(w, N + 2, x.e + 32, x.neg);
}
template <int N> Big<N> mul(const Big<N> &a, const Big<N> &b) {
    uint32_t A[N], B[N], P[2 * N] = {0}, w[2 * N];  // little-endian
    for (int i = 0; i < N; ++i) { A[i] = a.m[N - 1 - i]; B[i] = b.m[N - 1 - i]; }
    for (int i = 0; i < N; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < N; ++j) {
            c += (uint64_t)A[i] * B[j] + P[i + j];
            P[i + j] = (uint32_t)c;
            c >>= 32;
        }
        P[i + N] = (uint32_t)c;
    }
    for (int k = 0; k < 2 * N; ++k) w[k] = P[2 * N - 1 - k];
    return from_wide<N>(w, 2 * N, a.e + b.e, a.neg != b.neg);
}
template <int N> Big<N> div_small(const Big<N> &a, uint32_t k) {
    uint32_t w[N + 1];
    uint64_t rem = 0;
    for (int i = 0; i <= N; ++i) {
        rem = (rem << 32) | (i < N ? a.m[i] : 0);
        w[i] = (uint32_t)(rem / k);
        rem %= k;
    }
    return from_wide<N>(w, N + 1, a.e, a.neg);
}
template <int N> Big<N> mul_int(const Big<N> &a, long k) { return mul(a, from_int<N>(k)); }
// the top 64 bits, as a double (for estimates only; |a| within double range)
template <int N> double approx(const Big<N> &a) {
    if (is_zero(a)) return 0.0;
    const double t = (double)(((uint64_t)a.m[0] << 32) | a.m[1]);
    return scale2(a.neg ? -t : t, a.e - 64);
}

// The double nearest to y, given a with |y - a| <= 2^err_log2; false where
// the interval may hold a midpoint between doubles (unless force, which takes
// the nearest to a).  With G the bits after the first dropped one, down to
// the error's scale 2^(u + 1): the first dropped bit 1 and a 1 in G puts a
// at least 2^(u + 1) above the midpoint (round up), the first 0 and a 0 in G
// at least 2^(u + 1) below it (round down); otherwise undecided.
template <int N> bool round_big(const Big<N> &a, int err_log2, double &out, bool force) {
    const double sign = a.neg ? -1.0 : 1.0;
    if (is_zero(a)) { out = 0.0; return true; }
    const int e = a.e;  // |a| in [2^(e-1), 2^e)
    if (e > 1024) { out = sign * kInf; return true; }
    if (e <= -1076) { out = sign * 0.0; return true; }  // |y| < 2^-1076 (1 + 2^-200)
    const int ulp = e - 53 > -1074 ? e - 53 : -1074, p = e - ulp;  // bits kept, -1 .. 53
    const int W = 32 * N;
    int u = err_log2 - (e - W);  // the error in units of a's last bit
    if (u < 0) u = 0;
    if (p < 0 || u >= W - p - 3) {  // |a| in [2^-1076, 2^-1075), or no bits to decide
        if (!force) return false;
        out = sign * (p < 0 ? 0.0 : scale2(1.0, ulp));
        return true;
    }
    auto bit = [&](int b) { return (a.m[b / 32] >> (31 - b % 32)) & 1u; };  // from the top
    const uint64_t top = ((uint64_t)a.m[0] << 32) | a.m[1];
    const uint64_t q = p ? top >> (64 - p) : 0;
    const uint32_t first = bit(p);
    bool decided = false;
    for (int b = p + 1; b <= W - u - 2 && !decided; ++b) decided = bit(b) == first;
    if (!decided && !force) return false;
    out = sign * scale2((double)(q + first), ulp);
    return true;
}

// exp_big(x) = exp(x) (1 + d), |d| <= 2^(kExpBigErr - 32 N), |x| < 800:
// x = k ln 2 + r (|r| <= 0.35, absolute error 2^(11.2 - 32 N) from ln 2's
// truncation and the products), exp(r) = exp(r 2^-11)^(2^11) by J terms of
// Taylor's series (|r 2^-11| <= 2^-11.5, the rest below 2^-(32 N + 8)) by
// Horner (each step 1 + r s/j, errors damped by |r|/j: 2^(3 - 32 N)), and 11
// squarings (doubling the relative error each: 2^(14 - 32 N), their own
// roundings 2^(12 - 32 N)).
constexpr int kExpBigErr = 16;
constexpr int kSquarings = 11;
template <int N> constexpr int exp_terms() {
    // the first J with (2^-11.5)^(J+1)/(J+1)! <= 2^-(32 N + 8), in log2 steps
    double lg = 0;
    int j = 0;
    while (lg > -(32.0 * N + 8)) {
        ++j;
        double l2j = 0;  // a lower bound of log2 j
        for (int t = j; t > 1; t /= 2) l2j += 1;
        lg -= 11.5 + l2j;
    }
    return j;
}
template <int N> Big<N> exp_big(const Big<N> &x) {
    const double kd = (approx(x) * 1.4426950408889634 + 0x1.8p52) - 0x1.8p52;
    const Big<N> r = scaled(add(x, neg(mul_int(ln2<N>(), (long)kd))), -kSquarings);
    const Big<N> one = from_int<N>(1);
    Big<N> s = one;
    for (int j = exp_terms<N>(); j >= 1; --j) s = add(one, div_small(mul(r, s), (uint32_t)j));
    for (int i = 0; i < kSquarings; ++i) s = mul(s, s);
    return scaled(s, (int)kd);
}
// Newton's steps y + (v e^-y - 1) from a start within 2^-50: the error d
// becomes d^2/1.9 plus 2^(17 - 32 N) (v e^-y to 2^(16.1 - 32 N), times v <=
// 1.42, and two truncations), so each step doubles the bits (50, 100, ...)
// until they pass 32 N + 24.
template <int N> constexpr int newton_steps() {
    int s = 0;
    for (int b = 50; b < 32 * N + 24; b *= 2) ++s;
    return s;
}
// log_big(v) = log(v) within 2^(kLogBigErr - 32 N), v > 0: v = 2^E M, M in
// [sqrt(1/2), sqrt 2), log M by Newton's steps (error 2^(18 - 32 N)), then
// E ln 2 (|E| <= 2100: 2^(12.1 - 32 N)) and the sum's truncation (2^(12 -
// 32 N)).
constexpr int kLogBigErr = 19;
template <int N> Big<N> log_big(Big<N> v) {
    int E = v.e;
    v.e = 0;
    if (v.m[0] < 0xb504f334u) { v.e = 1; E -= 1; }
    const Big<N> minus_one = from_int<N>(-1);
    Big<N> y = from_double<N>(log_core(approx(v), 0.0).hi);
    for (int i = 0; i < newton_steps<N>(); ++i) y = add(y, add(mul(v, exp_big(neg(y))), minus_one));
    return add(y, mul_int(ln2<N>(), E));
}
// sqrt(a), a >= 1, within 2^(6 - 32 N) relative: a = 4^t a', a' in [1/2, 2),
// the inverse square root by Newton's steps y + y (1 - a' y^2)/2 from the
// double 1/sqrt(a') (within 2^-51.5; the error e becomes 1.5 e^2), times a'.
template <int N> Big<N> sqrt_big(Big<N> a) {
    const int t = a.e / 2;
    a.e -= 2 * t;
    const Big<N> one = from_int<N>(1);
    Big<N> y = from_double<N>(1.0 / sqrt(approx(a)));
    for (int i = 0; i < newton_steps<N>(); ++i)
        y = add(y, scaled(mul(y, add(one, neg(mul(a, mul(y, y))))), -1));
    return scaled(mul(a, y), t);
}

template <int N> struct Level { static constexpr int n = N; };
// Ziv's loop over the accurate functions: 256 bits, then 512 taken as final
template <class F> double accurate(F f) {
    double out = 0.0;
    if (f(Level<8>(), out, false)) return out;
    f(Level<16>(), out, true);
    return out;
}
QUORVEL_NOINLINE inline double exp_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        const Big<N> v = exp_big(from_double<N>(x));
        return round_big(v, v.e + kExpBigErr - 32 * N, out, force);
    });
}
QUORVEL_NOINLINE inline double expm1_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        const Big<N> t = exp_big(from_double<N>(x));
        const Big<N> v = add(t, from_int<N>(-1));
        return round_big(v, (t.e > 1 ? t.e : 1) + kExpBigErr + 1 - 32 * N, out, force);
    });
}
QUORVEL_NOINLINE inline double log_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        return round_big(log_big(from_double<N>(x)), kLogBigErr - 32 * N, out, force);
    });
}
// 1 + x within 2^(1 - 32 N) relative: log's error grows by that
QUORVEL_NOINLINE inline double log1p_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        return round_big(log_big(add(from_int<N>(1), from_double<N>(x))), kLogBigErr + 1 - 32 * N, out, force);
    });
}
// (e^x - e^-x)/2, x > 0: each exponential within 2^(kExpBigErr - 32 N) of
// its size, the larger 2^(a.e - 1), and the difference's truncation
QUORVEL_NOINLINE inline double sinh_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        const Big<N> a = exp_big(from_double<N>(x)), b = exp_big(from_double<N>(-x));
        return round_big(scaled(add(a, neg(b)), -1), a.e + kExpBigErr - 32 * N, out, force);
    });
}
// log(x + sqrt(x^2 + 1)), x > 0: x^2 + 1 and the square root within
// 2^(7 - 32 N) relative, so log's error grows by 2^(7.1 - 32 N)
QUORVEL_NOINLINE inline double asinh_accurate(double x) {
    return accurate([x](auto L, double &out, bool force) {
        constexpr int N = decltype(L)::n;
        const Big<N> bx = from_double<N>(x);
        const Big<N> v = add(bx, sqrt_big(add(mul(bx, bx), from_int<N>(1))));
        return round_big(log_big(v), kLogBigErr + 1 - 32 * N, out, force);
    });
}

// --- tiny arguments: the series decided against the rounding thresholds -----
// f(r) = r + c2 r^2 + c3 r^3 + c4 r^4 + ... for 2^-54 <= |r| <= 2^-30 (log1p:
// c2 = -1/2, c3 = 1/3, c4 = -1/4; expm1: 1/2, 1/6, 1/24).  Some of these
// lie so near a midpoint between doubles that the evaluations above cannot
// decide them: log1p(-2^-52) = -2^-52 - 2^-105 - 2^-156/3 - ..., within
// 2^-156/3 of one (and log(1 - 2^-52), a sum of p that rounding left below 1,
// with it).  With r^2 = s.hi + s.lo exact, r + c2 s.hi = H + L exactly, and
// the rest, tail = c2 s.lo + r s.hi (c3 + c4 r), within et = 4 u |r|^3 of
// its value (five roundings on |c3 r^3| and the sum's, and the terms from r^5
// on, below 2^-60 |r|^3), the result is H, or the double beside H on the side
// of a rounding threshold that lambda = L + tail crosses: lambda = v + w
// exactly, and the sign of lambda - t at a threshold t (half the gap to that
// neighbour, a power of 2) is that of rn(rn(v - t) + w), which is exact in
// sign wherever |v - t| is below t (Sterbenz), and elsewhere far above the
// roundings, where it is beyond et.  Undecided (false) only where lambda
// lies within et of a threshold, which no double argument has been seen to
// do; those go on to the accurate path.
inline int beyond(double v, double w, double t, double et) {  // +1, -1, or 0 undecided
    const double q = (v - t) + w;
    return q > et ? 1 : q < -et ? -1 : 0;
}
inline bool series_tiny(double r, double c2, double c3, double c4, double &out) {
    const DD s = two_prod(r, r);
    const DD hl = two_sum(r, c2 * s.hi);  // c2 s.hi exact: c2 = +-1/2
    const double tail = c2 * s.lo + (r * s.hi) * (c3 + c4 * r);
    const double et = 0x1.01p-51 * (fabs_(r) * s.hi);
    const DD vw = two_sum(hl.lo, tail);
    const double H = hl.hi, a = fabs_(H), sg = H < 0 ? -1.0 : 1.0;
    const double up = from_bits(bits_of(a) + 1) - a, dn = a - from_bits(bits_of(a) - 1);
    // lambda away from zero: v' = sg v, w' = sg w
    const double v = sg * vw.hi, w = sg * vw.lo;
    const int outward = beyond(v, w, 0.5 * up, et);
    if (outward > 0) { out = sg * (a + up); return true; }
    if (outward == 0) return false;
    const int inward = beyond(v, w, -0.5 * dn, et);
    if (inward == 0) return false;
    out = inward > 0 ? H : sg * (a - dn);
    return true;
}

// --- the fast paths: true with the result, or false for the accurate path ---
// the quick ones first, for positive normal x (log) and 2^-54 <= |x| <= 708
// (exp), where the result is normal
QUORVEL_ALWAYS_INLINE bool positive_normal(double x) {
    return bits_of(x) - 0x0010000000000000ull < 0x7fe0000000000000ull;
}
// the cell of log_near_one (e = 0 and c = 1)
QUORVEL_ALWAYS_INLINE bool near_one(double x) { return x >= 1 - 0x1p-10 && x < 1 + 0x1p-9; }
QUORVEL_ALWAYS_INLINE bool exp_quick_domain(double x) { return fabs_(x) <= 708.0 && fabs_(x) >= 0x1p-54; }
// exp_quick's 2^K (hi + lo) rounded, where the test decides and the result
// is normal (v >= 0.99, K <= 1022)
QUORVEL_ALWAYS_INLINE bool exp_quick_result(int K, double hi, double lo, double &out) {
    double v;
    if (!(K > -1022 && decided(hi, lo, kExpQMargin * hi, v))) return false;
    out = v * pow2(K);
    return true;
}
QUORVEL_ALWAYS_INLINE bool log_quick_path(double x, double &out) {
    if (!positive_normal(x)) return false;
    const Quick q = near_one(x) ? log_near_one(x - 1.0) : log_quick(x, 0.0);
    return decided(q.hi, q.lo, q.e, out);
}
QUORVEL_ALWAYS_INLINE bool exp_quick_path(double x, double &out) {
    if (!exp_quick_domain(x)) return false;
    const Scaled q = exp_quick(x);
    return exp_quick_result(q.K, q.hi, q.lo, out);
}
inline bool log_fast(double x, double &out) {
    if (!(x > 0.0) || x == kInf) {  // NaN, negative, zero, +inf
        out = x == 0.0 ? -kInf : x == kInf ? x : kNaN;
        if (x != x) out = x + x;
        return true;
    }
    if (log_quick_path(x, out)) return true;
    if (fabs_(x - 1.0) <= 0x1p-30 && x != 1.0) return series_tiny(x - 1.0, -0.5, 1.0 / 3, -0.25, out);
    const DD y = log_core(x, 0.0);
    return decide(y.hi, y.lo, kLogMargin * fabs_(y.hi), out);
}
inline bool log1p_fast(double x, double &out) {
    if (!(x > -1.0) || x == kInf) {
        out = x == -1.0 ? -kInf : x == kInf ? x : kNaN;
        if (x != x) out = x + x;
        return true;
    }
    // |x| < 2^-54: x - x^2/2 ... lies within a quarter ulp of x
    if (fabs_(x) < 0x1p-54) { out = x; return true; }
    const DD a = two_sum(1.0, x);
    const Quick q = fabs_(x) < 0x1p-10 ? log_near_one(x) : log_quick(a.hi, a.lo);
    if (decided(q.hi, q.lo, q.e, out)) return true;
    if (fabs_(x) <= 0x1p-30) return series_tiny(x, -0.5, 1.0 / 3, -0.25, out);
    const DD y = log_core(a.hi, a.lo);
    return decide(y.hi, y.lo, kLogMargin * fabs_(y.hi), out);
}
// 2^K (hi + lo) rounded: decided in the scaled frame, where the result is
// normal (false for a subnormal one).
inline bool scaled_result(int K, double hi, double lo, double err, double &out) {
    double v;
    if (!decide(hi, lo, err, v)) return false;
    if (K < -1022 || (K == -1022 && v < 1.0)) return false;
    out = scale2(v, K);
    return true;
}
// 2^K (hi + lo) below 2^-1022, within err 2^K: rounded to the subnormal grid
// in its units, V = 2^(K + 1074) (hi + lo) < 2^52 (hi 2^s and lo 2^s exact).
// n0 is the integer nearest hi 2^s, f = V - n0 to 2^-53 (hi 2^s - n0 is
// exact); the margin 2^-40 covers f's rounding.
inline bool subnormal_result(int K, double hi, double lo, double err, double &out) {
    const int s = K + 1074;
    if (s < 0) return false;
    const double hs = scale2(hi, s), ls = scale2(lo, s), m = scale2(err, s) + 0x1p-40;
    const double n0 = (hs + 0x1.8p52) - 0x1.8p52;
    const double f = (hs - n0) + ls;
    double n;
    if (f - m > -0.5 && f + m < 0.5) n = n0;
    else if (f - m > 0.5) n = n0 + 1.0;
    else if (f + m < -0.5) n = n0 - 1.0;
    else return false;
    out = scale2(n, -1074);
    return true;
}
inline bool exp_fast(double x, double &out) {
    if (x != x) { out = x + x; return true; }
    if (x > 710.0) { out = kInf; return true; }           // exp(709.79) > DBL_MAX
    if (x < -746.0) { out = 0.0; return true; }               // exp(-745.2) < 2^-1075
    if (fabs_(x) < 0x1p-54) { out = 1.0; return true; }       // within a quarter ulp of 1
    if (exp_quick_path(x, out)) return true;
    const Scaled c = exp_core(x);
    if (c.K <= -1022 && (c.K < -1022 || c.hi < 1.0))  // a subnormal (or 2^-1022) result
        return subnormal_result(c.K, c.hi, c.lo, kExpMargin * c.hi, out);
    return scaled_result(c.K, c.hi, c.lo, kExpMargin * c.hi, out);
}
inline bool expm1_fast(double x, double &out) {
    if (x != x) { out = x + x; return true; }
    if (fabs_(x) < 0x1p-54) { out = x; return true; }         // x + x^2/2 within a quarter ulp
    if (x < -38.0) { out = -1.0; return true; }               // e^x < 2^-54.8
    if (x > 710.0) { out = kInf; return true; }
    if (x > 40.0) {  // 2^K (hi + lo - 2^-K), K >= 57
        const Scaled c = exp_core(x);
        const DD y = fast_two_sum(c.hi, c.lo - scale2(1.0, -c.K));
        return scaled_result(c.K, y.hi, y.lo, kExpMargin * c.hi + 0x1p-104 * c.hi, out);
    }
    if (fabs_(x) < 0x1.6p-9 && decided(x, exp_poly_q(x), kExpm1QE * (x * x), out)) return true;
    if (fabs_(x) <= 0x1p-30) return series_tiny(x, 0.5, 1.0 / 6, 1.0 / 24, out);
    double err;
    const DD y = expm1_dd(x, err);
    return decide(y.hi, y.lo, err, out);
}
inline bool sinh_fast(double x, double &out) {
    const double ax = fabs_(x), sign = x < 0 ? -1.0 : 1.0;
    if (!(ax < kInf)) { out = x + x; return true; }
    if (ax < 0x1p-26) { out = x; return true; }                // x + x^3/6 within a quarter ulp
    if (ax > 711.0) { out = sign * kInf; return true; }    // sinh(710.48) > DBL_MAX
    double v;
    if (ax >= 40.0) {  // e^x/2, e^-x/2 < 2^-115 of it
        const Scaled c = exp_core(ax);
        if (!scaled_result(c.K - 1, c.hi, c.lo, (kExpMargin + 0x1p-110) * c.hi, v)) return false;
        out = sign * v;
        return true;
    }
    // (u + u/(1 + u))/2, u = expm1(|x|) >= 0: no cancellation, the relative
    // error of u carries over, plus 2^-100 for the division and sums
    double err;
    const DD u = expm1_dd(ax, err);
    const DD w0 = two_sum(1.0, u.hi);
    const DD w = fast_two_sum(w0.hi, w0.lo + u.lo);
    const double q1 = u.hi / w.hi;
    const DD p = two_prod(q1, w.hi);
    const double q2 = (((u.hi - p.hi) - p.lo) + (u.lo - q1 * w.lo)) / w.hi;
    const DD s0 = two_sum(u.hi, q1);
    const DD s = fast_two_sum(s0.hi, s0.lo + (u.lo + q2));
    if (!decide(0.5 * s.hi, 0.5 * s.lo, (err / u.hi + 0x1p-100) * 0.5 * s.hi, v)) return false;
    out = sign * v;
    return true;
}
inline bool asinh_fast(double x, double &out) {
    const double ax = fabs_(x), sign = x < 0 ? -1.0 : 1.0;
    if (!(ax < kInf)) { out = x + x; return true; }
    if (ax < 0x1p-26) { out = x; return true; }                // x - x^3/6 within a quarter ulp
    double v;
    if (ax > 0x1p28) {  // log(2x) + 1/(4x^2) - ..., the next term below 2^-115
        const DD l = log_core(ax, 0.0);
        const DD s = two_sum(l.hi, LN2_HI);
        const DD y = fast_two_sum(s.hi, s.lo + (l.lo + (LN2_LO + 0.25 / ax / ax)));
        if (!decide(y.hi, y.lo, (kLogMargin + 0x1p-100) * y.hi, v)) return false;
        out = sign * v;
        return true;
    }
    // v = x + sqrt(x^2 + 1) as a double-double within 2^-102 relative, then
    // log(v): its relative error is an absolute one of log v
    const DD x2 = two_prod(ax, ax);
    const DD a0 = two_sum(x2.hi, 1.0);
    const DD a = fast_two_sum(a0.hi, a0.lo + x2.lo);
    const double r = sqrt(a.hi);
    const DD r2 = two_prod(r, r);
    const double rc = (((a.hi - r2.hi) - r2.lo) + a.lo) / (2.0 * r);
    const DD v0 = two_sum(ax, r);
    const DD w = fast_two_sum(v0.hi, v0.lo + rc);
    const DD y = log_core(w.hi, w.lo);
    if (!decide(y.hi, y.lo, kLogMargin * fabs_(y.hi) + 0x1p-102, v)) return false;
    out = sign * v;
    return true;
}

}  // namespace detail

namespace detail {
// everything but the quick paths, out of line
QUORVEL_NOINLINE inline double log_rest(double x) { double r; return log_fast(x, r) ? r : log_accurate(x); }
QUORVEL_NOINLINE inline double exp_rest(double x) { double r; return exp_fast(x, r) ? r : exp_accurate(x); }
}  // namespace detail

QUORVEL_ALWAYS_INLINE double log(double x) { double r; return detail::log_quick_path(x, r) ? r : detail::log_rest(x); }
inline double log1p(double x) { double r; return detail::log1p_fast(x, r) ? r : detail::log1p_accurate(x); }
QUORVEL_ALWAYS_INLINE double exp(double x) { double r; return detail::exp_quick_path(x, r) ? r : detail::exp_rest(x); }
inline double expm1(double x) { double r; return detail::expm1_fast(x, r) ? r : detail::expm1_accurate(x); }
inline double sinh(double x) {
    double r;
    return detail::sinh_fast(x, r) ? r : x < 0 ? -detail::sinh_accurate(-x) : detail::sinh_accurate(x);
}
inline double asinh(double x) {
    double r;
    return detail::asinh_fast(x, r) ? r : x < 0 ? -detail::asinh_accurate(-x) : detail::asinh_accurate(x);
}


// log on two lanes: the reduction and the rounding test lane by lane, the
// evaluation on both at once; a lane that is not a positive finite double,
// or whose rounding is not decided, goes through log above.  Each lane's
// result is the correctly rounded one, so it has log's bits.
inline lanes::vec log(lanes::vec x) {
    double xs[2], e[2], mh[2], rb[2], c[2], th[2], tl[2], h[2], l[2], err[2], out[2];
    bool ok[2];
    lanes::store(xs, x);
    for (int i = 0; i < 2; ++i) {
        // positive, normal, and away from 1 (the quick path's domain)
        ok[i] = detail::positive_normal(xs[i]) && !detail::near_one(xs[i]);
        const detail::LogQArg g = detail::log_quick_reduce(ok[i] ? xs[i] : 2.0);
        e[i] = g.e, mh[i] = g.mh, c[i] = g.t->c, rb[i] = g.ml * c[i], th[i] = g.t->th, tl[i] = g.t->tl;
    }
    using detail::pair;
    using detail::V2;
    V2 ev;
    const detail::DDT<V2> y = detail::log_quick_eval(pair(e), pair(mh), pair(rb), pair(c), pair(th), pair(tl), ev);
    lanes::store(h, y.hi.v);
    lanes::store(l, y.lo.v);
    lanes::store(err, ev.v);
    for (int i = 0; i < 2; ++i)
        if (!ok[i] || !detail::decided(h[i], l[i], err[i], out[i])) out[i] = log(xs[i]);
    return lanes::load(out);
}

#if defined(QUORVEL_INTEGER_LANES)
// log on the wide lanes of AVX2 or AVX-512: the quick path of log, on every
// lane at once, with the reduction on the lanes' bits and the table's rows
// gathered.  Each step is the one-argument quick path's operation, so a lane
// that it decides has log's bits; a lane that is not a positive normal
// double, or whose rounding is not decided, goes through log itself.
inline lanes::wide::value log(lanes::wide::value x) {
    using namespace lanes::wide;
    using detail::log_poly;
    using detail::kLogQE1;
    // positive_normal(x) and near_one(x), by ordered comparisons (false for a
    // NaN): x >= 2^-1022 and x <= DBL_MAX, and 1 - 2^-10 <= x < 1 + 2^-9
    const mask normal = both(gt(x.v, splat(0x0.fffffffffffffp-1022)), lt(x.v, splat(detail::kInf)));
    const mask near = both(gt(x.v, splat(0x1.ff7ffffffffffp-1)), lt(x.v, splat(1 + 0x1p-9)));
    // log_quick_reduce on the lanes away from 1 (the others reduce 2)
    const ivec u = bits_of(select(but_not(normal, near), x.v, splat(2.0)));
    const ivec v = isub(u, isplat(tables::kLogQBase));
    const ivec e = isub(shift_right<52>(iadd(v, isplat(0x4000000000000000ull))), isplat(1024));
    const ivec mu = isub(u, shift_left<52>(e));
    const value m{from_bits(mu)}, mh{from_bits(iand(mu, isplat(~((1ull << 20) - 1))))};
    // the exponent as a double, exactly: |e| <= 1024 < 2^51, so the bits of
    // 1.5 2^52 plus e are the double 1.5 2^52 + e
    const value ed = value{from_bits(iadd(isplat(0x4338000000000000ull), e))} - 0x1.8p52;
    // row j = bits 43..51 of v, three doubles a row
    const ivec j = iand(shift_right<43>(v), isplat(511)), at = iadd(j, shift_left<1>(j));
    const double *rows = &tables::kLogQ[0].c;
    static_assert(sizeof(tables::LogQRow) == 3 * sizeof(double), "rows of three doubles");
    const value c{gather(rows, at)}, th{gather(rows + 1, at)}, tl{gather(rows + 2, at)};
    value err;
    const detail::DDT<value> y = detail::log_quick_eval(ed, mh, (m - mh) * c, c, th, tl, err);
    // log_near_one on the lanes near 1
    const value r = x - 1.0, near_lo = log_poly(r), near_err = kLogQE1 * (r * r);
    const value h{select(near, r.v, y.hi.v)}, l{select(near, near_lo.v, y.lo.v)},
        bound{select(near, near_err.v, err.v)};
    // decided(h, l, bound)
    const value below = h + (l - bound), above = h + (l + bound);
    const int done = bits(both(normal, eq(below.v, above.v)));
    return or_else(below, done, x, [](double a) { return log(a); });
}
#endif

#if defined(QUORVEL_INTEGER_LANES)
// exp on the wide lanes, as log above: exp_quick_path on every lane at once
// (the reduction's k from the bits of the rounded x 128/ln 2, the rows
// gathered, 2^K from the bits of k - j), and exp itself on a lane outside the
// quick path's domain or whose rounding is not decided.
inline lanes::wide::value exp(lanes::wide::value x) {
    using namespace lanes::wide;
    // exp_quick_domain(x): 2^-54 <= |x| <= 708, false for a NaN
    const value ax{magnitude(x.v)};
    const mask domain =
        both(gt(ax.v, splat(0x1.fffffffffffffp-55)), lt(ax.v, splat(708.0 + 0x1p-43)));
    const value xq{select(domain, x.v, splat(1.0))};
    // exp_quick_reduce: km = x 128/ln 2 + 1.5 2^52, k from its bits, j = k & 127
    const value km = xq * tables::INV + 0x1.8p52;
    const ivec k = isub(bits_of(km.v), isplat(detail::bits_of(0x1.8p52)));
    const ivec j = iand(k, isplat(127));
    const value kd = km - 0x1.8p52;
    // four doubles a row; th and tl its first two
    const ivec at = shift_left<2>(j);
    static_assert(sizeof(tables::ExpRow) == 4 * sizeof(double), "rows of four doubles");
    const double *rows = &tables::kExp[0].hi;
    const value th{gather(rows, at)}, tl{gather(rows + 1, at)};
    const detail::DDT<value> y = detail::exp_quick_eval(xq, kd, th, tl);
    // exp_quick_result: K = (k - j)/128 > -1022, that is k >= -1021 * 128,
    // and decided(hi, lo, kExpQMargin hi); then v 2^K, 2^K from the bits
    // (K + 1023) 2^52 = (k - j) 2^45 + 1023 2^52
    const value e = detail::kExpQMargin * y.hi;
    const value below = y.hi + (y.lo - e), above = y.hi + (y.lo + e);
    const mask normal = gt(kd.v, splat(-1021.0 * 128 - 0.5));
    const int done = bits(both(both(domain, normal), eq(below.v, above.v)));
    const value scale{from_bits(iadd(shift_left<45>(isub(k, j)), isplat(1023ull << 52)))};
    return or_else(below * scale, done, x, [](double a) { return exp(a); });
}
#endif

// exp on two lanes, as log above: a lane outside the quick path's domain
// (2^-54 <= |x| <= 708), or whose rounding is not decided, goes through exp.
inline lanes::vec exp(lanes::vec x) {
    double xs[2], kd[2], th[2], tl[2], h[2], l[2], out[2];
    int K[2];
    bool ok[2];
    lanes::store(xs, x);
    for (int i = 0; i < 2; ++i) {
        ok[i] = detail::exp_quick_domain(xs[i]);
        const detail::ExpQArg g = detail::exp_quick_reduce(ok[i] ? xs[i] : 1.0);
        kd[i] = g.kd, K[i] = g.K, th[i] = g.t->hi, tl[i] = g.t->lo;
    }
    using detail::pair;
    using detail::V2;
    const detail::DDT<V2> y = detail::exp_quick_eval(V2{x}, pair(kd), pair(th), pair(tl));
    lanes::store(h, y.hi.v);
    lanes::store(l, y.lo.v);
    for (int i = 0; i < 2; ++i)
        if (!ok[i] || !detail::exp_quick_result(K[i], h[i], l[i], out[i])) out[i] = exp(xs[i]);
    return lanes::load(out);
}

// log1p, expm1, sinh and asinh on two lanes: lane by lane, with the
// one-argument form's bits
namespace detail {
template <double (*F)(double)> inline lanes::vec lanewise(lanes::vec x) {
    double xs[2];
    lanes::store(xs, x);
    xs[0] = F(xs[0]);
    xs[1] = F(xs[1]);
    return lanes::load(xs);
}
using Scalar = double (*)(double);
}  // namespace detail
inline lanes::vec log1p(lanes::vec x) { return detail::lanewise<static_cast<detail::Scalar>(log1p)>(x); }
inline lanes::vec expm1(lanes::vec x) { return detail::lanewise<static_cast<detail::Scalar>(expm1)>(x); }
inline lanes::vec sinh(lanes::vec x) { return detail::lanewise<static_cast<detail::Scalar>(sinh)>(x); }
inline lanes::vec asinh(lanes::vec x) { return detail::lanewise<static_cast<detail::Scalar>(asinh)>(x); }

}  // namespace crmath
QUORVEL_NAMESPACE_END  // quorvel
