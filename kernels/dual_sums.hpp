// The dual function K(x) of the frame (frame.hpp) and its derivatives in
// z = log x, from one pass over the arrays.  Not exported.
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
#ifndef QUORVEL_DUAL_SUMS_HPP
#define QUORVEL_DUAL_SUMS_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "frame.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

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

// The sums of the entries above the tiny ones (p_i > F.tiny_p): from the
// list where the index's evaluations have one, else from the arrays.
template <bool curvature>
QUORVEL_ALWAYS_INLINE Sums entry_sums(const Frame &F, int size, const double *p, const double *V,
                                      double x, double c, double tau, double xc,
                                      const Listed *listed) {
    const double floor = F.tiny_p;  // entries at or below it wait
    if (curvature && listed != nullptr && listed->count >= 0) {
        Sums T;
        Blocks<curvature> S;
        for (int k = 0; k < listed->count; ++k)  // ends after the listed entries
            S.take(T, listed->share[k], listed->off[k], x, c, tau, xc);
        return S.total(T);
    }
    return blocked_terms<curvature>(F, size, p, V, x, c, tau, xc,
                                    [floor](double pi) { return pi > floor; });
}

// y and K from the sums so far.  y = E u v - E u = -E v: the first where
// its two terms are smaller than the terms of the second (no entry far from
// the centre), the second elsewhere, each with its error below eps times
// those terms; 1 + y = W / P, from which log(1 + y) is taken where y is
// near -1.  K by its first form where y is moderate (sums), with ps =
// psi2(y), else by its second.
struct Closed {
    double Eut, Ev, y, K, ps;
    bool sums;
};
QUORVEL_ALWAYS_INLINE Closed close_sums(const Frame &F, const Sums &T, double tau) {
    Closed r;
    r.ps = 0.0;
    r.Eut = T.Eu * tau, r.Ev = T.Sv / F.P;
    r.y = fabs(T.S) + fabs(r.Eut) < T.Sa ? (T.S - r.Eut) / F.P : -r.Ev;
    r.sums = r.y >= -0.5 && r.y <= 1;
    if (r.sums) r.ps = psi2(r.y);
    r.K = r.sums ? T.A / F.P - r.ps : log(T.W / F.P) + T.L / F.P;
    return r;
}

// A bound on what the tiny entries, left out of T, add to K at x about c:
// |v| <= vt, |u| <= ut, |log(1 + u)| <= max(ut, vt), g(u) <= that + vt.
QUORVEL_ALWAYS_INLINE double tiny_left(const Frame &F, const Sums &T, const Closed &k, double x,
                                       double c, double tau) {
    const double far = greater(fabs(F.dt_max - c), fabs(c - F.dt_min));
    const double vt = far / (x + F.dt_min), ut = far * tau, R = F.tiny * F.iP;
    const double Lt = greater(ut, vt);
    return k.sums ? R * (Lt + 3.0 * vt) + (R * vt) * (R * vt) : R * Lt + F.tiny * (1.0 + vt) / T.W;
}

// The evaluation from its closed sums: x K'(x), with curvature its second
// derivative in z, and the bound on K's rounding error, with what the tiny
// entries left out could add (left).  The error of psi2(y) is about |y|
// times that of y.
template <bool curvature>
QUORVEL_ALWAYS_INLINE Plain evaluation(const Frame &F, const Sums &T, const Closed &k, double x,
                                       double tau, double left) {
    const double Ev = k.Ev, y = k.y;
    const double k2 = fmax(T.Q / F.P - Ev * Ev, 0.0), xt = x * tau;
    const double dK = -xt * k2 / (1.0 + y);
    double ddK = 0.0;
    if (curvature) {
        const double m = 1.0 + y, k3 = T.Q3 / F.P - 3.0 * Ev * (T.Q / F.P) + 2.0 * (Ev * Ev) * Ev;
        ddK = dK + (xt * xt) * ((3.0 * k2 - 2.0 * k3 / m) - (k2 * k2) / (m * m));
    }
    const double err =
        (k.sums ? 4.0 * (T.A / F.P + k.ps + fabs(y) * (T.Sa + fabs(T.S) + fabs(k.Eut)) / F.P)
                : 4.0 * (fabs(log(T.W / F.P)) + T.La / F.P)) +
        left / DBL_EPSILON;
    return {k.K, y, dK, T.Wd / T.W, err, ddK, T.W / F.P, true};
}

template <bool curvature = false>
inline Plain plain(const Frame &F, int size, const double *p, const double *V, double x, double c,
                   const Listed *listed = nullptr) {
    const double tau = 1.0 / (x + c), xc = x + c;
    Sums T = entry_sums<curvature>(F, size, p, V, x, c, tau, xc, listed);
    Closed k = close_sums(F, T, tau);
    double left = 0.0;  // a bound on what the tiny entries left out add to K
    if (F.tiny > 0) {
        left = tiny_left(F, T, k, x, c, tau);
        if (!(left <= 0x1p-60 * k.K)) {
            // summed apart and then added, each sum once: added one by one,
            // each of a great many tiny terms would round the large sum
            // (by eps of it, so n eps in all, with no bound of err)
            // (in blocks too: at top, where x is far below the centre, each
            // tiny entry's terms are large, and a great many of them equal)
            const double floor = F.tiny_p;
            T += blocked_terms<curvature>(F, size, p, V, x, c, tau, xc,
                                          [floor](double pi) { return pi > 0 && pi <= floor; });
            left = 0.0;
            k = close_sums(F, T, tau);
        }
    }
    return evaluation<curvature>(F, T, k, x, tau, left);
}
template <bool curvature = false>

// The same below z_deep, every weight in logarithms (so that x, x + d_i and
// the shares that underflow count): with e_i = p_i / (1 + u_i) from its
// logarithm log p_i - log(1 + u_i),
//   y = sum (e_i - p_i) / P,  K = log(1 + y) + E log(1 + u),
// e_i - p_i taken as p_i expm1(-log(1 + u_i)) where it is not large; and
// x K'(x) = sum (p_i / P - q_i) x / (x + d_i), q_i = e_i / sum e.
inline Plain deep(const Frame &F, int size, const double *p, const double *V, double z, double c) {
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

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
