// The maximizer's distribution from the dual's answer: the weights at a
// root, at top, or from the two levels (two_level.hpp).  Not exported.
#ifndef QUORVEL_MAXEV_WEIGHTS_HPP
#define QUORVEL_MAXEV_WEIGHTS_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "two_level.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// The weights where x vanishes against every offset: the mass at top, in
// proportion to p.
QUORVEL_ALWAYS_INLINE void weights_at_top(const Frame &F, int size, const double *p,
                                          const double *V, double rb, double *Uq) {
    double Ptop = 0.0;
    for (int i = 0; i < size; ++i)
        if (p[i] > 0 && offset(F, V[i]) == 0) Ptop += share(F, p[i]);
    for (int i = 0; i < size; ++i)
        if (p[i] > 0)
            Uq[i] = offset(F, V[i]) == 0 ? fmax(rb * (share(F, p[i]) / Ptop), DBL_TRUE_MIN)
                                         : DBL_TRUE_MIN;
}

// The weights below z_deep: the logarithms a_i of p_i (x + c) / (x + d_i),
// then e^(a_i - log sum), about the centre of the search, where a_i are not
// large; below e^-10000, where the weights off top vanish, about top (c = 0).
QUORVEL_ALWAYS_INLINE void weights_deep(const Frame &F, int size, const double *p, const double *V,
                                        double z, double c, double rb, double *Uq) {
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
}

// The normal weights scaled once more to the mass rb, which leaves the
// total to rounding, where a weight of the normal doubles was taken from
// its logarithm: logarithms of the size of the shares' scale (up to about
// 1500) err by 2^-53 of themselves, and so each weight taken from one by
// about 1e-13.  (Shares below the doubles, of a p_i far below the largest,
// meet this.)
QUORVEL_ALWAYS_INLINE void rescale_to_mass(int size, const double *p, double rb, double *Uq) {
    double S2[1];
    blocked_sums(size, S2, [&](int i, double(&b)[1]) {
        if (p[i] > 0) b[0] += Uq[i];
    });
    const double r = rb / S2[0];
    for (int i = 0; i < size; ++i)
        if (p[i] > 0 && Uq[i] >= DBL_MIN) Uq[i] = Uq[i] * r;
}

// The weights at x = e^z >= e^z_deep: p_i (x + c) / (x + d_i) with its
// sum, then each times rb / sum; an infinite x leaves p.
QUORVEL_ALWAYS_INLINE void weights_plain(const Frame &F, int size, const double *p, const double *V,
                                         double z, double c, double rb, double *Uq) {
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
    if (logs) rescale_to_mass(size, p, rb, Uq);
}

// The normalised weights at x = e^z, times rb (the mass of the zero-entry
// outcome, or 1), into Uq for the positive entries.  Uq holds the raw
// weights between the passes.
inline void weights(const Frame &F, int size, const double *p, const double *V, double z, double c,
                    double rb, double *Uq) {
    if (!(z < z_deep)) weights_plain(F, size, p, V, z, c, rb, Uq);  // a NaN z too
    else if (z == -INFINITY) weights_at_top(F, size, p, V, rb, Uq);
    else weights_deep(F, size, p, V, z, c, rb, Uq);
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


}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
