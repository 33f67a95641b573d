// The dual equation of the KL-constrained maximization in a frame where it
// is sound for values of any magnitude, probabilities of any size and
// budgets of any size: the bracketing solver that the maximizer (maxev.cpp)
// falls back on, and that the empirical index (empirical.cpp) uses alone.
// Header-only, so that each kernel file carries it.  Not exported.
//
// With top and m the largest and smallest value of positive probability,
// put l = top + s x and d_i = (top - V_i) / s, s the mean of top - V_i under
// p (so the offsets d_i have mean dbar = 1, or less where s is floored).
// The weights p_i / (l - V_i), normalised, are those of the point l, and
// their divergence from p (normalised over its positive entries) is K(x),
// which falls from +inf (or log(1 / the mass at top)) to 0 as x rises from 0
// to +inf, whatever the scale and shift of the values.  The root K(x) = klMax
// is sought in z = log x.
//
// Every sum is written about a centre c among the offsets: with
// tau = 1 / (x + c),
//   u_i = (d_i - c) tau,  1 + u_i = (x + d_i) tau,  v_i = u_i / (1 + u_i),
// and y = E[1 / (1 + u)] - 1 = E u v - E u (expectations under p),
//   K = E g(u) - psi2(y) = log(1 + y) + E log(1 + u),
//   g(u) = log(1 + u) - v >= 0,  psi2(y) = y - log(1 + y) >= 0,
// whatever c is.  The first form is a sum of second-order terms that are
// never negative, less a term of the order of y^2, and keeps its relative
// precision however small K is where y is small: c is taken as the mean
// offset under the weights of the previous evaluation, E_q d = the
// harmonic-mean offset, at which y vanishes; so when the search settles y
// is of the order of rounding.  (The mean under p would be a poor centre: an
// entry of tiny p_i far below the rest moves it, and with it every u_i of
// the entries that carry the mass.)  The second form serves y > 1, where
// both of its terms are large only with K.  An entry of tiny p_i far from
// the rest adds about p_i log u_i, and one of tiny p_i at top adds its
// weight, so neither cancels the others.
#ifndef QUORVEL_RESCALED_HPP
#define QUORVEL_RESCALED_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "zero.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// The bounds that keep the plain sums finite.  The shares of p lie below
// 2^share_bits (the largest in [2^64, 2^65), so that a subnormal p_i of a
// distribution has a normal share), the offsets below 2^offset_bits, and
// x above 2^-x_bits, so that |v_i| <= 1 / x, |d_i - c| <= 2^offset_bits and
// tau <= 1 / x bound every term of plain's sums by
// 2^(share_bits + x_bits + max(x_bits, offset_bits)), and a sum of 2^31 of
// them stays below 2^1023.
constexpr int share_bits = 65, offset_bits = 460, x_bits = 460;
static_assert(share_bits + x_bits + (x_bits > offset_bits ? x_bits : offset_bits) + 31 <= 1023,
              "the plain sums may overflow");
// Below z_deep (x < 2^-x_bits) the frame's sums are taken in logarithms.
constexpr double z_deep = -x_bits * 0.6931471805599453;
// e^709, the largest power of e below DBL_MAX: x beyond it moves no weight
// by more than 2^-563 of itself, as no offset exceeds 2^offset_bits.
constexpr double z_high = 709.0;
// Evaluations of K that the root search makes at most in each of the two
// ranges: Newton's iteration converges in a few steps from the start point;
// the cap bounds the bisections that guard it.
constexpr int max_evaluations = 64;

struct Frame {
    double T, h;           // top h, with h = 1, 2^600 or 2^-40 (see frame)
    double s, is;          // the unit, h-scaled, and its inverse
    double scale, lscale;  // the shares p_i scale (a power of 2), log scale
    double sub;            // 2^-1074 scale where it is normal, else 0
    double P, iP;          // the sum of the shares and its inverse
    double le;             // e log 2, 2^e the power of 2 at or below pmax
    double dbar;           // the mean offset under the shares
    double var;            // the offsets' variance, times 2^-600 (a start point)
    double off, ptop;      // the share of the mass off top, and at top
    // The tiny entries, p_i <= tiny_p (shares at most 2^-64 of P): their
    // total share and the range of their offsets
    double tiny_p, tiny, dt_min, dt_max;
    bool lost;  // a positive p_i whose share fell below the doubles (deep keeps it)
};

// The share of entry i: p_i scale.  A subnormal p_i is taken from its bits,
// its integer significand times 2^-1074 scale, so that no arithmetic meets a
// subnormal operand (which costs a hundred cycles or more on common CPUs)
// where that factor is normal.
inline double share(const Frame &F, double p) {
    if (!(p > 0)) return 0.0;
    if (p >= DBL_MIN || F.sub == 0) return p * F.scale;
    uint64_t b;
    __builtin_memcpy(&b, &p, sizeof b);
    return (double)(int64_t)b * F.sub;
}
// log(p_i / 2^e), from the share where it is normal (so that the logarithm
// is of a number near 1 for the entries that carry the mass), from p_i
// where the share lost bits or vanished
inline double lpu(const Frame &F, double p, double share) {
    return share >= 0x1p-958 ? log(share * 0x1p-64) : log(p) - F.le;  // 2^-958 2^-64 normal
}
inline double offset(const Frame &F, double v) { return (F.T - v * F.h) * F.is; }

// The logarithms that only some paths ask for, taken where they are asked
// for: of P, of P 2^-64 (the sum of the p_i / 2^e), of the mean offset, and
// of the offsets' variance.
inline double log_P(const Frame &F) { return log(F.P); }
inline double log_Pu(const Frame &F) { return log(F.P * 0x1p-64); }
inline double log_dbar(const Frame &F) { return log(F.dbar); }
inline double log_var(const Frame &F) { return log(F.var) + 600 * M_LN2; }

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

// z > log(dbar) + 1, its logarithm taken only where the rough one, within
// 2^-19 of it, and the rounding of the sums, below 2^-40 of them, leave
// the answer open.
inline bool above_log_dbar(const Frame &F, double z) {
    if (F.dbar >= DBL_MIN && F.dbar < INFINITY) {
        const double r = rough_log(F.dbar) + 1.0, margin = 0x1p-16 + 0x1p-40 * fabs(r);
        if (z > r + margin) return true;
        if (z < r - margin) return false;
    }
    return z > log_dbar(F) + 1.0;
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

// The coefficients of a series of fourteen terms, a(k) = (slope k + 1) / (k + 2)
// for k = 0 .. 13, each the correctly rounded quotient, made at compile time
// so that the evaluation is multiplications and additions alone.
struct Coefficients {
    double a[14];
};
constexpr Coefficients coefficients(double slope) {
    Coefficients c{};
    for (int k = 0; k < 14; ++k)  // ends after the fourteen terms
        c.a[k] = (slope * k + 1.0) / (k + 2.0);
    return c;
}
constexpr Coefficients g_coefficients = coefficients(1.0), h_coefficients = coefficients(0.0);

// sum_k (-1)^k a(k) u^k by Horner's rule from the highest term, the steps
// written out at compile time (the recursion ends at k = -1), so that no
// loop counter or coefficient address is carried per step.
template <int k>
struct Horner {
    static double at(const Coefficients &c, double u, double r) {
        return Horner<k - 1>::at(c, u, c.a[k] - u * r);
    }
};
template <>
struct Horner<-1> {
    static double at(const Coefficients &, double, double r) { return r; }
};
inline double series(const Coefficients &c, double u) { return Horner<12>::at(c, u, c.a[13]); }

// g(u) / u^2 = sum_k (-1)^k (k + 1) / (k + 2) u^k for |u| < 1/16, fourteen
// terms: the first left out is below 2^-53 of the sum.
inline double g_series(double u) { return series(g_coefficients, u); }

// h(u) / u^2 = (u - log(1 + u)) / u^2 = sum_k (-1)^k u^k / (k + 2) for
// |u| < 1/16, fourteen terms as above.
inline double h_series(double u) { return series(h_coefficients, u); }

// y - log(1 + y) >= 0 for y > -1, by its series where the difference cancels.
inline double psi2(double y) {
    return fabs(y) < 0.0625 ? (y * y) * h_series(y) : y - log1p(y);
}

// log(1 + u) for entry i at x: log1p where u is moderate, else the ratio
// itself (near -1, where 1 + u is small and log1p would lose it, and far
// above, where u may overflow).
inline double log1u(double u, double x, double d, double tau, double xc) {
    if (u > -0.5 && u < 1.0) return log1p(u);
    const double r = (x + d) * tau;
    return r < INFINITY ? log(r) : log(x + d) - log(xc);
}

// g(u) and log(1 + u) for entry i at x: g by its series where u is small
// (log(1 + u) then from it), else from log1u.
struct GLog {
    double g, lg;
};
inline GLog g_log1u(double u, double v, double x, double d, double tau, double xc) {
    if (fabs(u) < 0.0625) {
        const double g = (u * u) * g_series(u);
        return {g, g + v};
    }
    const double lg = log1u(u, x, d, tau, xc);
    return {lg - v, lg};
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

// Entries per block of the sums: n terms added one by one to one sum err
// by up to n eps of it in all; in blocks of 64, then 64 blocks, then the
// rest, by (64 + 64 + n / 4096) eps: 372 eps at n = 10^6 rather than 10^6.
// Up to 64 terms are added one by one.
constexpr int block = 64;

// N sums over the entries 0 .. size - 1 so kept: body(i, b) adds entry i's
// terms to b, the sums of its block of 64 entries (locals, which the
// compiler keeps in registers); out is their total, the one block's sums
// where size <= 64.
template <int N, class Body>
QUORVEL_ALWAYS_INLINE void blocked_sums(int size, double (&out)[N], Body body) {
    double m[N] = {}, t[N] = {};
    for (int i0 = 0, n = 0; i0 < size; i0 += block, ++n) {  // ends after the blocks
        double b[N] = {};
        const int end = size - i0 < block ? size : i0 + block;
        for (int i = i0; i < end; ++i) body(i, b);  // ends after the block
        for (int j = 0; j < N; ++j) m[j] += b[j];
        if (n % block == block - 1)
            for (int j = 0; j < N; ++j) t[j] += m[j], m[j] = 0.0;
    }
    for (int j = 0; j < N; ++j) out[j] = t[j] + m[j];
}

// The entries above the tiny ones, their shares and offsets, listed once
// per call where they are not too many for the stack (16 KiB), so that each
// evaluation reads two arrays with no test per entry (the same terms in the
// same order and the same blocks).
constexpr int listed_max = 1024;
struct Listed {
    int count;  // -1 where there are more than listed_max
    double share[listed_max], off[listed_max];
};

// The frame of the positive entries, from the scan of the caller: top and m
// the largest and smallest value of positive probability (finite, top > m),
// pmax the largest p_i (finite); with L, the entries are listed as they
// pass, as list lists them.
inline Frame frame(int size, const double *p, const double *V, double top, double m,
                   double pmax, Listed *L = nullptr) {
    Frame F;
    // h keeps every difference of values, times h, finite and normal: a
    // spread above 2^896 is brought below it by 2^-128 (every double is
    // below 2^1024), so that sums of 2^31 of them times shares below 2^65
    // stay finite; a spread below 2^-500 (values below 2^-447, as the spread
    // is at least their ulp) is raised by 2^600.
    F.h = top - m > 0x1p896 ? 0x1p-128 : top - m < 0x1p-500 ? 0x1p600 : 1.0;
    F.T = top * F.h;
    // shares p_i 2^(64 - e) with pmax 2^-e in [1, 2): exact where normal; e
    // is log2(pmax) rounded down, from the logarithm and then made exact
    int e;
    if (pmax >= DBL_MIN) {  // normal: its biased exponent, where the steps below end
        uint64_t b;
        __builtin_memcpy(&b, &pmax, sizeof b);
        e = (int)(b >> 52) - 1023;
    } else {
        e = (int)(log(pmax) / M_LN2);
        while (e < 1023 && pmax * pow2(-e) >= 2) ++e;  // each ends within a step or two
        while (e > -1074 && pmax * pow2(-e) < 1) --e;
    }
    const int k = share_bits - 1 - e;  // at most 1023 - 1, as pmax >= 2^-1074
    F.scale = k > 1023 ? pow2(1023) : pow2(k);
    F.sub = (k > 1023 ? 1023 : k) - 1074 >= -1022 ? pow2((k > 1023 ? 1023 : k) - 1074) : 0.0;
    F.lscale = (k > 1023 ? 1023 : k) * M_LN2;
    double S1[4];  // P, O, the shares at top and off it
    bool lost = false;
    blocked_sums(size, S1, [&](int i, double(&b)[4]) {
        const double pi = share(F, p[i]);
        lost = lost || (p[i] > 0 && !(pi > 0));
        if (pi > 0) {
            const double o = F.T - V[i] * F.h;
            b[0] += pi;
            b[1] += pi * o;
            if (o == 0) b[2] += pi;
            else b[3] += pi;
        }
    });
    const double P = S1[0], O = S1[1], Ptop = S1[2], Poff = S1[3];
    F.lost = lost;
    // The unit is the mean offset, not the spread: an entry of tiny p_i far
    // below the rest would otherwise put the offsets that carry the mass at
    // subnormal sizes.  It is kept at least 2^-offset_bits of the spread;
    // the offsets that carry the mass stay normal all the same, as the mean
    // offset is at least p_i / P times any entry's offset.
    const double spread = F.T - m * F.h;
    F.s = fmax(O / P, spread * pow2(-offset_bits));
    if (!(F.s >= DBL_MIN))  // a subnormal unit: the spread, which is normal
        F.s = spread;
    F.is = 1.0 / F.s;
    double S2[3];  // D, D2, the tiny shares
    F.tiny_p = (P * 0x1p-64) / F.scale;
    double dt_min = INFINITY, dt_max = -INFINITY;
    const double tiny_p = F.tiny_p;
    int listed = 0;  // entries listed, listed_max + 1 once more than listed_max pass
    blocked_sums(size, S2, [&](int i, double(&b)[3]) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            const double d = offset(F, V[i]), t = d * 0x1p-300;  // t^2 <= 2^320
            b[0] += pi * d;
            b[1] += pi * (t * t);
            if (p[i] <= tiny_p) {
                b[2] += pi;
                dt_min = lesser(dt_min, d);
                dt_max = greater(dt_max, d);
            } else if (L != nullptr && listed < listed_max) {
                L->share[listed] = pi;
                L->off[listed++] = d;
            } else {
                listed = listed_max + 1;
            }
        }
    });
    if (L != nullptr) L->count = listed <= listed_max ? listed : -1;
    const double D = S2[0], D2 = S2[1];
    F.tiny = S2[2], F.dt_min = dt_min, F.dt_max = dt_max;
    F.P = P;
    F.iP = 1.0 / P;
    F.le = e * M_LN2;
    F.dbar = D / P;
    // the variance as E d^2 - dbar^2, for the start point alone
    F.var = fmax(D2 / P - (F.dbar * 0x1p-300) * (F.dbar * 0x1p-300), DBL_TRUE_MIN);
    F.off = Poff / P;
    F.ptop = Ptop / P;
    return F;
}

// The list of a frame made without one.
inline void list(const Frame &F, int size, const double *p, const double *V, Listed &L) {
    int k = 0;
    L.count = -1;
    for (int i = 0; i < size; ++i) {  // ends after the size entries, or at the bound
        if (p[i] > F.tiny_p) {
            const double pi = share(F, p[i]);
            if (pi > 0) {
                if (k == listed_max) return;
                L.share[k] = pi;
                L.off[k] = offset(F, V[i]);
                ++k;
            }
        }
    }
    L.count = k;
}

// What one plain evaluation at x gives: K, y, x K'(x) and the centre for
// the next evaluation.
struct Plain {
    double K, y, dK, c;
    double err;  // a bound on the rounding error of K, in units of eps
    double ddK;  // x (x K'(x))', where asked for (see plain), else 0
    // log(1 + y): given (from_w false), or made from y, or from w = 1 + y
    // where y is near -1, when first asked for, as few callers ask
    double w;
    bool from_w;
    mutable double log1y = NAN;
    mutable bool known = false;
    double l1y() const {
        if (!known) log1y = !from_w ? w : y > -0.5 ? log1p(y) : log(w), known = true;
        return log1y;
    }
};

// The sums of plain over the entries it takes, each added in index order.
struct Sums {
    double A = 0.0, L = 0.0, La = 0.0, Sv = 0.0, Sa = 0.0, S = 0.0, Eu = 0.0, Q = 0.0, W = 0.0,
           Wd = 0.0, Q3 = 0.0;
    Sums &operator+=(const Sums &B) {
        A += B.A, L += B.L, La += B.La, Sv += B.Sv, Sa += B.Sa, S += B.S;
        Eu += B.Eu, Q += B.Q, W += B.W, Wd += B.Wd, Q3 += B.Q3;
        return *this;
    }
};

// Entry i's terms at x about c (tau = 1 / (x + c), xc = x + c), with that
// of E v^3 where curvature is asked for.
template <bool curvature>
QUORVEL_ALWAYS_INLINE void add(Sums &T, double pi, double d, double x, double c, double tau,
                               double xc) {
    const double del = d - c, r = 1.0 / (x + d);
    const double v = del * r, u = del * tau, w = pi * (xc * r);  // w = p_i / (1 + u)
    const GLog e = g_log1u(u, v, x, d, tau, xc);
    const double g = e.g, lg = e.lg;
    const double pv = pi * v;
    T.A += pi * g;
    T.L += pi * lg;
    T.La += fabs(pi * lg);
    T.Sv += pv;
    T.Sa += fabs(pv);
    T.S += (pv * del) * tau;
    T.Eu += pi * del;
    T.Q += pv * v;
    T.W += w;
    T.Wd += w * d;
    if (curvature) T.Q3 += (pv * v) * v;
}

// The sums at x >= e^z_deep about the centre c (both finite, x + c > 0):
// one division, and one logarithm where |u| >= 1/16, per entry.
// x K'(x) = -x tau Var(v) / (1 + y), Var(v) = E v^2 - (E v)^2, E v = -y.
//
// With curvature (the empirical index's search), also the second derivative
// in z = log x: with b = 1 - v = (x + c) / (x + d), 1 + y = E b,
//   d^2 K / dz^2 = x K'(x) + x^2 tau^2 (3 k2 - 2 k3 / (1 + y) - k2^2 / (1 + y)^2),
// k2 and k3 the second and third central moments of v.
//
// With or without it, the entries of tiny share (p_i <= F.tiny_p) are left
// out where a bound on all they could add keeps K within 2^-60 of itself,
// the bound taken from their total share and the range of their offsets,
// so that they cost what a zero entry costs; elsewhere they are summed
// apart and then added.

// plain's sums over the entries it is given, in blocks of 64 entries and
// then of 64 blocks (see blocked_sums; fewer than 64 as added one by one).
// The total T is the caller's, apart from the block and the blocks of 64:
// an object of all three would be cleared by a call of memset on some
// targets (aarch64, past 256 bytes), which the libraries, linking no C
// library of their own, do not have.
template <bool curvature>
struct Blocks {
    Sums B, M;  // the block and the blocks of 64
    int k = 0;  // entries taken
    void take(Sums &T, double pi, double d, double x, double c, double tau, double xc) {
        add<curvature>(B, pi, d, x, c, tau, xc);
        if (++k % block == 0) {
            M += B, B = Sums();
            if (k % (block * block) == 0) T += M, M = Sums();
        }
    }
    Sums total(Sums &T) {
        if (k < block) return B;  // one block: as added one by one
        M += B, T += M;
        return T;
    }
};

// The sums of the entries whose p_i passes take.
template <bool curvature, class Take>
inline Sums blocked_terms(const Frame &F, int size, const double *p, const double *V, double x,
                          double c, double tau, double xc, Take take) {
    Blocks<curvature> S;
    Sums T;
    for (int i = 0; i < size; ++i) {  // ends after the size entries
        if (take(p[i])) {
            const double pi = share(F, p[i]);
            if (pi > 0) S.take(T, pi, offset(F, V[i]), x, c, tau, xc);
        }
    }
    return S.total(T);
}

template <bool curvature = false>
inline Plain plain(const Frame &F, int size, const double *p, const double *V, double x,
                   double c, const Listed *listed = nullptr) {
    const double tau = 1.0 / (x + c), xc = x + c;
    const double floor = F.tiny_p;  // entries at or below it wait
    Sums T;
    if (curvature && listed != nullptr && listed->count >= 0) {
        Blocks<curvature> S;
        for (int k = 0; k < listed->count; ++k)  // ends after the listed entries
            S.take(T, listed->share[k], listed->off[k], x, c, tau, xc);
        T = S.total(T);
    } else {
        T = blocked_terms<curvature>(F, size, p, V, x, c, tau, xc,
                                     [floor](double pi) { return pi > floor; });
    }
    // y = E u v - E u = -E v: the first where its two terms are smaller than
    // the terms of the second (no entry far from the centre), the second
    // elsewhere, each with its error below eps times those terms; 1 + y =
    // W / P, from which log(1 + y) is taken where y is near -1
    double Eut, Ev, y, K, ps = 0.0;  // ps = psi2(y) where the sums serve
    bool sums;
    const auto close = [&] {  // y and K from the sums so far
        Eut = T.Eu * tau, Ev = T.Sv / F.P;
        y = fabs(T.S) + fabs(Eut) < T.Sa ? (T.S - Eut) / F.P : -Ev;
        sums = y >= -0.5 && y <= 1;
        if (sums) ps = psi2(y);
        K = sums ? T.A / F.P - ps : log(T.W / F.P) + T.L / F.P;
    };
    close();
    double left = 0.0;  // a bound on what the tiny entries left out add to K
    if (F.tiny > 0) {
        // |v| <= vt, |u| <= ut, |log(1 + u)| <= max(ut, vt), g(u) <= that + vt
        const double far = greater(fabs(F.dt_max - c), fabs(c - F.dt_min));
        const double vt = far / (x + F.dt_min), ut = far * tau, R = F.tiny * F.iP;
        const double Lt = greater(ut, vt);
        left = sums ? R * (Lt + 3.0 * vt) + (R * vt) * (R * vt)
                    : R * Lt + F.tiny * (1.0 + vt) / T.W;
        if (!(left <= 0x1p-60 * K)) {
            // summed apart and then added, each sum once: added one by one,
            // each of a great many tiny terms would round the large sum
            // (by eps of it, so n eps in all, with no bound of err)
            // (in blocks too: at top, where x is far below the centre, each
            // tiny entry's terms are large, and a great many of them equal)
            T += blocked_terms<curvature>(F, size, p, V, x, c, tau, xc,
                                          [floor](double pi) { return pi > 0 && pi <= floor; });
            left = 0.0;
            close();
        }
    }
    const double k2 = fmax(T.Q / F.P - Ev * Ev, 0.0), xt = x * tau;
    const double dK = -xt * k2 / (1.0 + y);
    double ddK = 0.0;
    if (curvature) {
        const double m = 1.0 + y, k3 = T.Q3 / F.P - 3.0 * Ev * (T.Q / F.P) + 2.0 * (Ev * Ev) * Ev;
        ddK = dK + (xt * xt) * ((3.0 * k2 - 2.0 * k3 / m) - (k2 * k2) / (m * m));
    }
    // the error of psi2(y) is about |y| times that of y
    const double err =
        (sums ? 4.0 * (T.A / F.P + ps + fabs(y) * (T.Sa + fabs(T.S) + fabs(Eut)) / F.P)
              : 4.0 * (fabs(log(T.W / F.P)) + T.La / F.P)) +
        left / DBL_EPSILON;
    return {K, y, dK, T.Wd / T.W, err, ddK, T.W / F.P, true};
}

// The same below z_deep, every weight in logarithms (so that x, x + d_i and
// the shares that underflow count): with e_i = p_i / (1 + u_i) from its
// logarithm log p_i - log(1 + u_i),
//   y = sum (e_i - p_i) / P,  K = log(1 + y) + E log(1 + u),
// e_i - p_i taken as p_i expm1(-log(1 + u_i)) where it is not large; and
// x K'(x) = sum (p_i / P - q_i) x / (x + d_i), q_i = e_i / sum e.
inline Plain deep(const Frame &F, int size, const double *p, const double *V, double z,
                  double c) {
    const double lxc = log_add(z, c > 0 ? log(c) : -INFINITY);
    // W, Wd and Wsig are kept about the largest logarithm M seen, so that
    // they stay finite where y overflows
    double El = 0.0, Ela = 0.0, Y = 0.0, M = -INFINITY, W = 0.0, Wd = 0.0, Wsig = 0.0, Psig = 0.0;
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            const double d = offset(F, V[i]), pi = share(F, p[i]);
            const double ld = d > 0 ? log(d) : -INFINITY, lx = log_add(z, ld), lt = lx - lxc;
            // a: the logarithm of (p_i / 2^e) / (1 + u_i), so that it is not
            // larger than it need be
            const double a = lpu(F, p[i], pi) - lt, sig = exp(ld - lx), ex = exp(-lt);
            El += (pi * F.iP) * lt;  // lt may be near the largest doubles
            Ela += fabs((pi * F.iP) * lt);
            Y += lt >= -0.5             ? pi * expm1(-lt)
                 : pi > 0 && ex < INFINITY ? pi * ex - pi
                                           : exp(a) * 0x1p64 - pi;
            Psig += pi * sig;
            if (a > M) {
                const double r = exp(M - a);
                W = W * r + 1.0;
                Wd = Wd * r + d;
                Wsig = Wsig * r + sig;
                M = a;
            } else {
                const double e = exp(a - M);
                W += e;
                Wd += e * d;
                Wsig += e * sig;
            }
        }
    }
    const double y = Y / F.P;
    const double l1y = y > -0.5 && y < INFINITY ? log1p(y) : (M + log(W)) - log_Pu(F);
    return {l1y + El, y, Wsig / W - Psig / F.P, Wd / W, 8.0 * (fabs(l1y) + fabs(M) + Ela), 0.0, l1y, false};
}

// Where to start Newton's iteration: for large x, K ~ var / (2 (x + dbar)^2),
// which is also near enough for budgets below 1 where little mass lies at
// top; for small x and budgets above 1, K ~ off (log dbar - z).
inline double start(const Frame &F, double lk) {
    const double ldbar = log_dbar(F), lx = 0.5 * (log_var(F) - (lk + M_LN2));
    const double z = lx > ldbar + 1.0 ? lx + log1p(-exp(ldbar - lx))
                     : lk < 0 ? lx : ldbar - exp(lk) / F.off;
    return z > z_high ? z_high : z < -DBL_MAX ? -DBL_MAX : z;
}

// The search for the root of K(e^z) = klMax, 0 < klMax < inf, with the
// centre that its evaluations carry from one to the next.
struct Search {
    const Frame &F;
    int size;
    const double *p, *V;
    double lk;
    double c;          // the centre for the next evaluation
    int evaluations;   // passes over the arrays so far
    double used = 0;   // the centre of the last evaluation
    const Listed *listed = nullptr;  // the entries listed, for the index's evaluations
    // Whether the root search takes plain's second derivative, and so
    // Halley's steps and its leaving out of the tiny entries (the
    // maximizer's search; the index's fallback keeps Newton's)
    bool halley = false;
    double klmax = NAN;  // e^lk, once asked for
    double budget() {
        if (klmax != klmax) klmax = exp(lk);
        return klmax;
    }

    // With curvature, plain's second derivative and its leaving out of the
    // tiny entries (the empirical index's evaluations).
    template <bool curvature = false>
    //
    // Below z_deep the sums may leave the doubles, and deep takes them in
    // logarithms; but its logarithms of the size of log x err by eps of
    // that size each, which a small K or y would not survive (a budget of
    // 1e-12 whose root lies below z_deep, where a unit floored far above the
    // mean offset puts it).  So plain is tried first there too, where x + c
    // is a normal double and no share was lost, and kept where every sum
    // stayed in the doubles.
    Plain once(double z, double x) {
        ++evaluations;
        used = c;
        if (z >= z_deep) return plain<curvature>(F, size, p, V, x, c, listed);
        if (x + c >= DBL_MIN && !F.lost) {
            const Plain r = plain<curvature>(F, size, p, V, x, c, listed);
            if (fabs(r.K) < INFINITY && fabs(r.dK) < INFINITY && fabs(r.ddK) < INFINITY &&
                r.err < INFINITY && r.c >= 0 && r.c < INFINITY && fabs(r.l1y()) < INFINITY)
                return r;
        }
        return deep(F, size, p, V, z, c);
    }
    // K at x = e^z (x given apart, as e^z may overflow), by the form that
    // holds there.  A centre far from the weights' mean offset at x leaves
    // first-order terms that cancel: where their rounding could reach 2^-40
    // of K, or a quarter of its distance from klMax (so that the side of the
    // root is sure), the evaluation is made again about that mean, where y
    // is of the order of rounding.
    // (The second bound, and e^lk in it, only where the first does not hold.)
    template <bool curvature = false>
    Plain at(double z, double x) {
        Plain r = once<curvature>(z, x);
        const bool near = r.err * DBL_EPSILON <= 0x1p-40 * r.K ||
                          r.err * DBL_EPSILON <= fmax(0x1p-40 * r.K, 0.25 * fabs(r.K - budget()));
        if (!near && r.c >= 0 && r.c != c) {
            c = r.c;
            r = once<curvature>(z, x);
        }
        if (r.c >= 0) c = r.c;  // else the weights vanished: keep the last centre
        return r;
    }
    // log K - lk and its derivative in z: log K is close to linear in z
    // where K falls like x^-2, and to log(-z) where it rises linearly as z
    // falls (below z_deep), where the start point is near the root
    Slope operator()(double z) {
        const Plain r = halley ? at<true>(z, exp(z)) : at(z, exp(z));
        const double g1 = r.dK / r.K, lK = r.K > 0 ? log(r.K) : -INFINITY;
        if (!halley) return {lK - lk, g1};
        // the error of log K from that of K, and the rounding of log K - lk
        const double noise = DBL_EPSILON * (r.err / r.K + 2.0 * (fabs(lK) + fabs(lk)));
        return {lK - lk, g1, r.ddK != 0 ? r.ddK / r.K - g1 * g1 : 0.0, noise};
    }
    // The root: within [z_deep, z_high], or (with below) down to -inf, where
    // x vanishes against every offset.
    double root(bool below) {
        const double lo = below ? -DBL_MAX : z_deep;
        return root_in(lo, z_high, fmax(start(F, lk), lo), below);
    }
    // The same from z in [lo, hi], which holds the root or (lo = -DBL_MAX) lies
    // above it
    double root_in(double lo, double hi, double z, bool below) {
        const Zero r = newton_in_bracket([this](double t) { return (*this)(t); }, lo, hi, z,
                                         max_evaluations);
        return r.side < 0 && below ? -INFINITY : r.z;
    }
};

// K at x0 = e^z0 (given apart, as it may overflow); c is left at the
// weights' mean offset at x0.
inline double divergence(Search &S, double z0, double x0) {
    if (z0 >= z_high) return 0.0;  // below the smallest double in any case
    return S.at(z0, x0).K;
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

// The normalised weights at x = e^z, times rb (the mass of the zero-entry
// outcome, or 1), into Uq for the positive entries.  Uq holds the raw
// weights between the passes.
inline void weights(const Frame &F, int size, const double *p, const double *V, double z,
                    double c, double rb, double *Uq) {
    if (z == -INFINITY) {
        // x vanishes against every offset: the mass at top, in proportion to p
        double Ptop = 0.0;
        for (int i = 0; i < size; ++i)
            if (p[i] > 0 && offset(F, V[i]) == 0) Ptop += share(F, p[i]);
        for (int i = 0; i < size; ++i)
            if (p[i] > 0)
                Uq[i] = offset(F, V[i]) == 0 ? fmax(rb * (share(F, p[i]) / Ptop), DBL_TRUE_MIN)
                                             : DBL_TRUE_MIN;
        return;
    }
    if (z < z_deep) {
        // the logarithms a_i of p_i (x + c) / (x + d_i), then e^(a_i - log sum),
        // about the centre of the search, where a_i are not large; below
        // e^-10000, where the weights off top vanish, about top (c = 0)
        const double lxd = z < -1e4 ? z : log_add(z, c > 0 ? log(c) : -INFINITY);
        double M = -INFINITY;
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                const double d = offset(F, V[i]);
                Uq[i] = lpu(F, p[i], share(F, p[i])) - (log_add(z, d > 0 ? log(d) : -INFINITY) - lxd);
                M = greater(M, Uq[i]);
            }
        }
        double SW[1];
        blocked_sums(size, SW, [&](int i, double(&b)[1]) {
            if (p[i] > 0) b[0] += exp(Uq[i] - M);
        });
        const double W = SW[0];
        // a_i - M first, exact where a_i is near M (the weights that carry
        // the mass), then the normalisation, which is small: M itself may
        // be a logarithm of the size of the shares' scale
        const double shift = log(W) - log(rb);
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = from_log((Uq[i] - M) - shift);
        return;
    }
    // p_i (x + c) / (x + d_i) with its sum; an infinite x leaves p
    const double x = exp(z), xd = x + c;
    double S1[1];
    blocked_sums(size, S1, [&](int i, double(&b)[1]) {
        if (p[i] > 0) {
            Uq[i] = x < INFINITY ? share(F, p[i]) * (xd / (x + offset(F, V[i]))) : share(F, p[i]);
            b[0] += Uq[i];
        }
    });
    const double sum = S1[0];
    const double k = rb / sum, shift = log(sum) - log(rb);
    const bool k_normal = k >= DBL_MIN;
    bool logs = false;  // a weight of the normal doubles taken from its logarithm
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            const double q = Uq[i] * k;
            // a weight below the normal doubles: the product of two normal
            // factors rounded once, and then up, as from_log rounds; where a
            // factor is not normal (a share below the doubles, or a k below
            // them, which a budget near 700 gives: its few bits would pass
            // to every weight, then the weight's share of the sum times rb,
            // rounded twice), from its logarithm
            const double a = k_normal ? 0.0 : Uq[i] / sum, qa = a * rb;
            Uq[i] = k_normal && q >= DBL_MIN        ? q
                    : k_normal && Uq[i] >= DBL_MIN ? up(q)
                    : a >= DBL_MIN && rb >= DBL_MIN ? (qa >= DBL_MIN ? qa : up(qa))
                    : x < INFINITY
                        ? from_log(((log(p[i]) + F.lscale) + (log(xd) - log(x + offset(F, V[i])))) - shift)
                        : from_log((log(p[i]) + F.lscale) - shift);
            logs = logs || (Uq[i] >= DBL_MIN && !(k_normal || (a >= DBL_MIN && rb >= DBL_MIN)));
        }
    }
    // Logarithms of the size of the shares' scale (up to about 1500) err by
    // 2^-53 of themselves, and so each weight taken from one by about 1e-13:
    // where such a weight counts, the normal weights are scaled once more to
    // the mass rb, which leaves the total to rounding.  (Shares below the
    // doubles, of a p_i far below the largest, meet this.)
    if (logs) {
        double S2[1];
        blocked_sums(size, S2, [&](int i, double(&b)[1]) {
            if (p[i] > 0) b[0] += Uq[i];
        });
        const double r = rb / S2[0];
        for (int i = 0; i < size; ++i)
            if (p[i] > 0 && Uq[i] >= DBL_MIN) Uq[i] = Uq[i] * r;
    }
}

// The answer where the root lies far below every offset off top, x <=
// 2^-64 sigma d_min (sigma below): there the weights are those of two
// levels, p_i / d_i off top and p_j / x at top, to within 2^-63 of
// themselves, and the root needs no evaluation of the sums at all.  With
// P_t the share of p at top, H = sum p_i / d_i over the entries off top
// (p normalised), R = P_t / (x H) = e^rho and sigma = R / (1 + R):
//   q_j = sigma p_j / P_t at top,  q_i = (1 - sigma) (p_i / d_i) / H off it,
//   K = softplus(rho) - P_t rho + A,
//   A = (1 - P_t) (C + log(1 - P_t)) + P_t log P_t,
// C = log E_w[1 / d] + E_w[log d] >= 0 the divergence of the offsets' own
// harmonic weighting, w the distribution of p off top: so K is the
// divergence of (sigma, 1 - sigma) from (P_t, 1 - P_t) plus (1 - P_t) C.
// C is taken as plain takes K, about the mean offset c off top, E_w g(u) -
// psi2(y), so that it keeps its relative precision however close the
// offsets are (C = 0 for a single value off top): a tiny budget on a
// tiny-probability top value is resolved to rounding.  Dropping x against
// d_i moves K by at most x / d_min and each weight by at most twice that
// of itself; K falls in z by at least sigma - P_t >= sigma / 2 there, so the
// root moves by at most 2^-63 in z.  False, with Uq untouched, where the
// root lies elsewhere, a share vanished, or the sums leave the doubles;
// the root search then serves.
// The two levels' solution: the shares at top and off it (Pt, Po), H, the
// masses sigma and m = 1 - sigma and what their weights are made of.
struct TwoLevel {
    double Pt, Po, H, sig, m, lsig, lH, sp;
    double rise;   // sigma - P_t, the slope in rho (Pf - m where the top is heavy)
    double Pf;     // the share off top, 1 - P_t
    double Plost;  // the sum of the p_i at top where their shares are lost, else NaN
};
inline bool two_level(const Frame &F, int size, const double *p, const double *V, double klMax,
                      TwoLevel &out) {
    if (!(F.off > 0)) return false;
    // No pass where the budget is too small for it: x there gives R >=
    // 2^64 P_t (as H d_min <= 1 and sigma <= 1), so K >= (1 - P_t) rho + A
    // >= (1 - P_t) (log P_t + 64 log 2) - h(P_t), with A >= -h(P_t) (h the
    // entropy of (P_t, 1 - P_t)) as C >= 0; less 1 for the rounding.
    // The bound from rough logarithms first, which settle the test where the
    // budget lies beyond 2^-16 of it (their errors add to at most 3 2^-19
    // in it, the arithmetic's to below 2^-40): its bits where they do not.
    if (F.ptop >= 0x1p-64) {  // below, the bound is negative
        const double pt = F.ptop;
        const auto bound = [pt](double l, double l1) {
            const double h = -(pt * l + (1.0 - pt) * l1);
            return ((1.0 - pt) * (l + 64 * M_LN2) - h) - 1.0;
        };
        bool settled = false;
        if (pt <= 1.0 - 0x1p-10) {
            const double r = bound(rough_log(pt), rough_log(1.0 - pt));
            if (klMax < r - 0x1p-16) return false;
            settled = klMax >= r + 0x1p-16;
        }
        if (!settled && klMax < bound(log(pt), log1p(-pt))) return false;
    }
    // First the sums that take no logarithm, and C to within 2^-18 from
    // rough logarithms of the offsets, which tells most roots that lie
    // higher before any logarithm is taken.
    // The tiny entries off top (shares at most 2^-64 of P): their total
    // share and the range of their offsets, for the bound on what they add
    // to C.
    // A share at top that fell below the doubles (a top value of p 1e-378
    // of the largest) is kept by its logarithm, lost_top the logarithm of
    // the sum of the p_i at top where every share there is lost.
    double dmin = INFINITY, tmin = INFINITY, tmax = 0.0, Plost = 0.0;
    bool vanished = false;  // a share off top below the doubles
    double S1[6];           // Pt, Po, H, Lr, La, Tt
    const double tiny_p = F.tiny_p;
    blocked_sums(size, S1, [&](int i, double(&b)[6]) {
        if (p[i] > 0) {
            const double pi = share(F, p[i]);
            const double d = offset(F, V[i]);
            if (d == 0) {
                b[0] += pi;
                if (!(pi > 0)) Plost += p[i];  // exact among the subnormals
                return;
            }
            if (!(pi > 0)) vanished = true;
            const double ld = d >= DBL_MIN ? rough_log(d) : log(d);
            b[1] += pi;
            b[2] += pi / d;
            b[3] += pi * ld;
            b[4] += pi * fabs(ld);
            dmin = lesser(dmin, d);
            if (p[i] <= tiny_p) {
                b[5] += pi;
                tmin = lesser(tmin, d);
                tmax = greater(tmax, d);
            }
        }
    });
    if (vanished) return false;
    const double Pt = S1[0], Po = S1[1], H = S1[2], Lr = S1[3], La = S1[4], Tt = S1[5];
    // the logarithm of the top's share: of Pt, or of the lost p_i where
    // every share there is lost (those lost beside normal ones weigh less
    // than 2^-1074 of them)
    const bool top_lost = !(Pt > 0);
    const double lost_top = log(Plost), lPts = top_lost ? lost_top + F.lscale : log(Pt);
    if (!(lPts > -INFINITY && Po > 0 && H < INFINITY)) return false;
    // The centre of C's sums: the harmonic-mean offset off top, the mean
    // offset under w, at which y = c E_p[1 / d] - 1 vanishes (to rounding),
    // so that C is a sum of terms g(u) that are never negative.  (The mean
    // offset under p would be moved far off by a tiny share far below,
    // and C would be left to a difference of two large logarithms.)
    const double c = Po / H, ic = 1.0 / c;
    if (!(c > 0 && ic < INFINITY)) return false;
    // Where the top holds most of the mass (heavy), 1 - P_t is taken as the
    // share off top itself, Pf, which 1 - P_t would round away (all of it,
    // where P_t rounds to 1), and log P_t from it.
    const double logP = log_P(F);
    const double y = (c * H) / Po - 1.0, Ptop = top_lost ? exp(lPts - logP) : Pt * F.iP;
    const bool heavy = Ptop >= 0.5;
    const double Pf = heavy ? Po * F.iP : 1.0 - Ptop;
    const double lPt = heavy ? log1p(-Pf) : lPts - logP;
    const double l1m = heavy ? log(Po) - logP : log1p(-Ptop);
    const auto budget_left = [&](double C) {  // klMax - A
        return klMax - (Pf * (C + l1m) + Ptop * lPt);
    };
    const double lHo = log(H / Po), Cr = lHo + Lr / Po;
    const double margin = 0x1p-18 + 0x1p-40 * (fabs(lHo) + La / Po);
    if (!(budget_left(greater(Cr - margin, 0.0)) > 0))
        return false;  // K stays above the budget: the root lies higher
    // C from the sums below, the tiny entries' terms left out where a bound
    // on all of them keeps C within 2^-60 of the lower end of its rough
    // value: g(u) <= max(u^2, v^2) / 2 (g is the integral of t / (1 + t)^2
    // from 0 to u) and |log(1 + u)| <= max(|u|, |v|) (as v <= log(1 + u) <=
    // u), each largest at an end of their range of offsets
    double floor = 0.0;
    if (Tt > 0) {
        const double ua = fabs((tmin - c) * ic), ub = fabs((tmax - c) * ic),
                     va = fabs((tmin - c) / tmin), vb = fabs((tmax - c) / tmax);
        const double w = greater(greater(ua, ub), greater(va, vb)), gt = greater(w, w * w);
        if ((Tt / Po) * gt <= 0x1p-60 * (Cr - margin)) floor = F.tiny_p;
    }
    // Beside E_w g(u), E_w log(1 + u) for the second form of C, log(1 + y) +
    // E_w log(1 + u), which serves y > 1 as it serves plain: there an
    // offset far below c makes g(u) and psi2(y) both large.  (y is 0 to
    // its rounding about the harmonic mean, and the first form serves.)
    // These are plain's terms at x = 0 about c.
    double S2[2];  // G, L
    blocked_sums(size, S2, [&](int i, double(&b)[2]) {
        if (p[i] > floor) {
            const double d = offset(F, V[i]);
            if (d == 0) return;
            const double del = d - c, pi = share(F, p[i]);
            const GLog e = g_log1u(del * ic, del / d, 0.0, d, ic, c);
            b[0] += pi * e.g;
            b[1] += pi * e.lg;
        }
    });
    const double G = S2[0], L = S2[1];
    if (!(G < INFINITY && fabs(L) < INFINITY)) return false;
    const double C = greater(y <= 1.0 ? G / Po - psi2(y) : log1p(y) + L / Po, 0.0);
    const double B = budget_left(C);
    if (!(B > 0)) return false;
    // softplus(rho) - P_t rho = B by Newton's method from the root of
    // softplus(rho) = B; the left side is convex and rises where sigma > P_t.
    // It rises at least half as fast as softplus where sigma > 2 P_t; for a
    // heavy top, where it is Pf rho + log(1 + e^-rho) (rho > 0), at least
    // half as fast as Pf rho where 1 - sigma < Pf / 2.  Each a bound the
    // far-below test asks for (K's slope in z, against what dropping x
    // against the offsets moves K by), and the start of the heavy form, the
    // root of Pf rho = B, lies at or above the root, so that the convex
    // left side is descended without a turn.
    const auto rises = [&](double sig, double m) { return heavy ? m < 0.5 * Pf : sig > 2.0 * Ptop; };
    double rho = heavy ? B / Pf : B + log(-expm1(-B));
    for (int k = 0;; ++k) {  // ends at a step within rounding, or after 8 steps
        const double e = exp(-fabs(rho));
        const double sp = (rho > 0 ? rho : 0.0) + log1p(e);
        const double sig = rho > 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
        const double m1 = rho > 0 ? e / (1.0 + e) : 1.0 / (1.0 + e);
        if (!rises(sig, m1) || (heavy && !(rho > 0))) return false;
        const double step = heavy ? ((Pf * rho + log1p(e)) - B) / (Pf - m1)
                                  : ((sp - Ptop * rho) - B) / (sig - Ptop);
        rho -= step;
        if (fabs(step) <= 2.0 * DBL_EPSILON * fmax(1.0, fabs(rho))) break;
        if (k == 8) return false;
    }
    // sigma and 1 - sigma from softplus(rho) = B + P_t rho itself, as
    // 1 - e^-softplus and e^-softplus: to their rounding, where the round
    // trip through rho (of the size of log R) would err by its ulp (for a
    // heavy top from rho, of which softplus is the larger part)
    const double sp = heavy ? rho + log1p(exp(-rho)) : B + Ptop * rho, sig = -expm1(-sp);
    const double m = exp(-sp), lsig = log(sig), lH = log(H);  // m = 1 - sigma
    // x = P_t / (R H) in shares; the far-below test in logarithms
    if (!(rises(sig, m) && (lPts - lH) - rho <= (log(dmin) - 64 * M_LN2) + lsig))
        return false;
    out = {Pt, Po, H, sig, m, lsig, lH, sp, heavy ? Pf - m : sig - Ptop, Pf, top_lost ? Plost : NAN};
    return true;
}

// The maximizer's weights from the two levels; false, with Uq untouched,
// where two_level is.
inline bool near_top(const Frame &F, int size, const double *p, const double *V, double klMax,
                     double *Uq) {
    TwoLevel t;
    if (!two_level(F, size, p, V, klMax, t)) return false;
    const double Pt = t.Pt, H = t.H, sig = t.sig, m = t.m, lsig = t.lsig, lH = t.lH, sp = t.sp;
    // Each weight is its share of its level, p_j / P_t or (p_i / d_i) / H,
    // times that level's mass: a product of two normal doubles, so rounded
    // once, to a subnormal size too; one below the normal doubles is rounded
    // up, as from_log rounds it.  A factor below the normal doubles would
    // lose bits: those weights from their logarithms.
    const bool sig_normal = sig >= DBL_MIN, m_normal = m >= DBL_MIN;
    for (int i = 0; i < size; ++i) {  // ends after the size entries
        if (p[i] > 0) {
            const double pi = share(F, p[i]), d = offset(F, V[i]);
            if (d == 0 && t.Plost == t.Plost) {  // the top's shares lost: p_i / Plost
                const double a = p[i] / t.Plost, q = a * sig;
                Uq[i] = a >= DBL_MIN && sig_normal ? (q >= DBL_MIN ? q : up(q))
                                                   : from_log((log(p[i]) - log(t.Plost)) + lsig);
                continue;
            }
            const double a = d == 0 ? pi / Pt : (pi / d) / H;
            if (!(a >= DBL_MIN && (d == 0 ? sig_normal : m_normal))) {
                Uq[i] = d == 0 ? from_log((log(pi) - log(Pt)) + lsig)
                               : from_log((log(pi) - log(d)) - (lH + sp));
                continue;
            }
            const double q = a * (d == 0 ? sig : m);
            Uq[i] = q >= DBL_MIN ? q : up(q);
        }
    }
    return true;
}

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
// A start for the index's search, where the budget is small enough that
// x + dbar = L lies well above every offset's distance e from dbar: there
//   K = m2 / (2 L^2) - 2 m3 / (3 L^3) + (3 m4 / 4 - m2^2 / 2) / L^4 + O(L^-5),
// m_k the central moments of the offsets under p (the entries above the
// tiny ones), solved for L by three steps of the fixed point from the
// first term alone.  Elsewhere, or where the moments leave the doubles,
// start's point.
inline double index_start(Search &S, double klMax, double lo) {
    const Frame &F = S.F;
    const auto z0 = [&] { return fmax(start(F, S.lk), lo); };
    const Listed *L = S.listed != nullptr && S.listed->count >= 0 ? S.listed : nullptr;
    double P = 0.0, m2 = 0.0, m3 = 0.0, m4 = 0.0, far = 0.0;
    const int count = L != nullptr ? L->count : S.size;
    for (int i = 0; i < count; ++i) {  // ends after the entries
        double pi, d;
        if (L != nullptr) {
            pi = L->share[i], d = L->off[i];
        } else {
            if (!(S.p[i] > F.tiny_p)) continue;
            pi = share(F, S.p[i]), d = offset(F, S.V[i]);
        }
        const double e = d - F.dbar, e2 = e * e;
        P += pi;
        m2 += pi * e2;
        m3 += (pi * e2) * e;
        m4 += (pi * e2) * e2;
        far = greater(far, fabs(e));
    }
    m2 /= P, m3 /= P, m4 /= P;
    double l = sqrt(m2 / (2.0 * klMax));
    for (int k = 0; k < 3; ++k) {  // ends after three steps
        const double a = ((0.5 * m2 - (2.0 / 3.0) * m3 / l) + (0.75 * m4 - 0.5 * m2 * m2) / (l * l)) / klMax;
        if (a > 0) l = sqrt(a);
    }
    if (!(l > 1.5 * far && l > F.dbar && l < INFINITY)) return z0();
    const double z = log(l - F.dbar);
    return z > z_high ? z_high : z > lo ? z : z0();
}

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
            // Below z_deep phi lies within s e^z_deep of its minimum, far
            // below the rounding of the mean where the unit is the mean
            // offset; not of an answer taken from top, nor where the unit
            // is floored far above the mean offset: the root search goes on
            // below then.
            const double e = E();
            if (z == z_deep && phi_scale(F, c, x, e) < 0.5)
                return {false, NAN, -DBL_MAX, z, z};
            const double v = above_mean(F, c, x, e, 0.0);
            if (fabs(v) < INFINITY) return {true, v, lo, hi, z};
            break;
        }
        if (g > 0) {  // K falls in z: the root lies above
            lo = z;
            lo_tried = true;
        } else {
            hi = z;
            hi_tried = true;
        }
        const double newton = g / g1, den = 1.0 - 0.5 * newton * (g2 / g1);
        const double step = den >= 0.5 && den <= 2.0 ? newton / den : newton;
        // (a step is only as good as g: not where K is within its rounding
        // of nothing, as far from the root about a centre carried from a
        // point near top)
        if (fabs(step) <= 0x1p-10) {
            const double em = expm1(Km), e = E();
            const double corr = ((em * em) / (2.0 * exp(Km) * r.dK)) * x;
            if (2.0 * fabs(corr * step) <= 0x1p-56 * phi_scale(F, c, x, e) &&
                r.err * DBL_EPSILON <= 0x1p-30 * r.K) {
                const double v = above_mean(F, c, x, e, corr);
                if (fabs(v) < INFINITY) return {true, v, lo, hi, z};
                break;
            }
        }
        double next = z - step;
        if (next <= lo && !lo_tried) next = lo;
        else if (next >= hi && !hi_tried) next = hi;
        else if (!(next > lo && next < hi)) break;
        z = next;
    }
    return {false, NAN, lo, hi, z};
}

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
