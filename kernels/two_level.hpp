// The dual's answer where its root lies far below every offset off top: two
// levels of weights, found with one pass over the arrays and no evaluation
// of the sums.  Not exported.
#ifndef QUORVEL_TWO_LEVEL_HPP
#define QUORVEL_TWO_LEVEL_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "dual_sums.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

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

// Whether the budget is too small for the root to lie far below the
// offsets, decided with no pass: x there gives R >= 2^64 P_t (as H d_min
// <= 1 and sigma <= 1), so K >= (1 - P_t) rho + A >= (1 - P_t) (log P_t +
// 64 log 2) - h(P_t), with A >= -h(P_t) (h the entropy of (P_t, 1 - P_t))
// as C >= 0; less 1 for the rounding.  The bound from rough logarithms
// first, which settle the test where the budget lies beyond 2^-16 of it
// (their errors add to at most 3 2^-19 in it, the arithmetic's to below
// 2^-40): its bits where they do not.
QUORVEL_ALWAYS_INLINE bool budget_below_two_levels(const Frame &F, double klMax) {
    if (!(F.ptop >= 0x1p-64)) return false;  // below, the bound is negative
    const double pt = F.ptop;
    const auto bound = [pt](double l, double l1) {
        const double h = -(pt * l + (1.0 - pt) * l1);
        return ((1.0 - pt) * (l + 64 * M_LN2) - h) - 1.0;
    };
    if (pt <= 1.0 - 0x1p-10) {
        const double r = bound(rough_log(pt), rough_log(1.0 - pt));
        if (klMax < r - 0x1p-16) return true;
        if (klMax >= r + 0x1p-16) return false;
    }
    return klMax < bound(log(pt), log1p(-pt));
}

// The sums of the two levels' pass, which takes no logarithm: the shares at
// top and off it, H, and C's sum of log d to within 2^-18 from rough
// logarithms of the offsets, which tells most roots that lie higher before
// any logarithm is taken.  Beside them the least offset off top, the tiny
// entries off top (shares at most 2^-64 of P: their total share and the
// range of their offsets, for the bound on what they add to C), and a
// share at top that fell below the doubles (a top value of p 1e-378 of the
// largest), kept by its p_i: Plost the sum of the p_i at top whose shares
// are lost.
struct LevelSums {
    double Pt, Po, H, Lr, La, Tt;
    double dmin, tmin, tmax, Plost;
    bool vanished;  // a share off top below the doubles
};
QUORVEL_ALWAYS_INLINE LevelSums level_sums(const Frame &F, int size, const double *p,
                                           const double *V) {
    double dmin = INFINITY, tmin = INFINITY, tmax = 0.0, Plost = 0.0;
    bool vanished = false;
    double S1[6];  // Pt, Po, H, Lr, La, Tt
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
    return {S1[0], S1[1], S1[2], S1[3], S1[4], S1[5], dmin, tmin, tmax, Plost, vanished};
}

// The levels' masses as the budget meets them: the logarithm of the top's
// share, the centre of C's sums and y there, and P_t, 1 - P_t and their
// logarithms.
struct Levels {
    bool top_lost;  // every share at top lost
    double lPts;    // the logarithm of the top's share (or of the lost p_i, scaled)
    double c, ic, y;
    double Ptop, Pf, lPt, l1m;
    bool heavy;  // the top holds most of the mass
};
// False where the top's share or the share off top vanished, or H or the
// centre left the doubles.
QUORVEL_ALWAYS_INLINE bool levels(const Frame &F, const LevelSums &s, Levels &v) {
    // the logarithm of the top's share: of Pt, or of the lost p_i where
    // every share there is lost (those lost beside normal ones weigh less
    // than 2^-1074 of them)
    const bool top_lost = !(s.Pt > 0);
    const double lost_top = log(s.Plost), lPts = top_lost ? lost_top + F.lscale : log(s.Pt);
    if (!(lPts > -INFINITY && s.Po > 0 && s.H < INFINITY)) return false;
    // The centre of C's sums: the harmonic-mean offset off top, the mean
    // offset under w, at which y = c E_p[1 / d] - 1 vanishes (to rounding),
    // so that C is a sum of terms g(u) that are never negative.  (The mean
    // offset under p would be moved far off by a tiny share far below,
    // and C would be left to a difference of two large logarithms.)
    const double c = s.Po / s.H, ic = 1.0 / c;
    if (!(c > 0 && ic < INFINITY)) return false;
    // Where the top holds most of the mass (heavy), 1 - P_t is taken as the
    // share off top itself, Pf, which 1 - P_t would round away (all of it,
    // where P_t rounds to 1), and log P_t from it.
    const double logP = log_P(F);
    const double y = (c * s.H) / s.Po - 1.0, Ptop = top_lost ? exp(lPts - logP) : s.Pt * F.iP;
    const bool heavy = Ptop >= 0.5;
    const double Pf = heavy ? s.Po * F.iP : 1.0 - Ptop;
    const double lPt = heavy ? log1p(-Pf) : lPts - logP;
    const double l1m = heavy ? log(s.Po) - logP : log1p(-Ptop);
    v = {top_lost, lPts, c, ic, y, Ptop, Pf, lPt, l1m, heavy};
    return true;
}

// The budget left for the softplus term, klMax - A, with C given.
QUORVEL_ALWAYS_INLINE double budget_left(const Levels &v, double klMax, double C) {
    return klMax - (v.Pf * (C + v.l1m) + v.Ptop * v.lPt);
}

// The lower end of C's rough value, from the pass's rough logarithms.
QUORVEL_ALWAYS_INLINE double rough_C_low(const LevelSums &s) {
    const double lHo = log(s.H / s.Po), Cr = lHo + s.Lr / s.Po;
    const double margin = 0x1p-18 + 0x1p-40 * (fabs(lHo) + s.La / s.Po);
    return Cr - margin;
}

// The shares at or below which C's sums leave the entries out: the tiny
// ones' terms, where a bound on all of them keeps C within 2^-60 of C_low,
// the lower end of its rough value, else none: g(u) <= max(u^2, v^2) / 2
// (g is the integral of t / (1 + t)^2 from 0 to u) and |log(1 + u)| <=
// max(|u|, |v|) (as v <= log(1 + u) <= u), each largest at an end of their
// range of offsets.
QUORVEL_ALWAYS_INLINE double tiny_floor(const Frame &F, const LevelSums &s, const Levels &v,
                                        double C_low) {
    if (!(s.Tt > 0)) return 0.0;
    const double c = v.c, ic = v.ic, tmin = s.tmin, tmax = s.tmax;
    const double ua = fabs((tmin - c) * ic), ub = fabs((tmax - c) * ic),
                 va = fabs((tmin - c) / tmin), vb = fabs((tmax - c) / tmax);
    const double w = greater(greater(ua, ub), greater(va, vb)), gt = greater(w, w * w);
    return (s.Tt / s.Po) * gt <= 0x1p-60 * C_low ? F.tiny_p : 0.0;
}

// C from its sums over the entries off top above floor; false where they
// leave the doubles.  Beside E_w g(u), E_w log(1 + u) for the second form
// of C, log(1 + y) + E_w log(1 + u), which serves y > 1 as it serves plain:
// there an offset far below c makes g(u) and psi2(y) both large.  (y is 0
// to its rounding about the harmonic mean, and the first form serves.)
// These are plain's terms at x = 0 about c.
QUORVEL_ALWAYS_INLINE bool exact_C(const Frame &F, int size, const double *p, const double *V,
                                   double floor, const LevelSums &s, const Levels &v, double &C) {
    const double c = v.c, ic = v.ic;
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
    C = greater(v.y <= 1.0 ? G / s.Po - psi2(v.y) : log1p(v.y) + L / s.Po, 0.0);
    return true;
}

// Whether the left side of softplus(rho) - P_t rho = B rises fast enough
// at sigma (m = 1 - sigma) for the far-below test: at least half as fast as
// softplus where sigma > 2 P_t; for a heavy top, where it is Pf rho +
// log(1 + e^-rho) (rho > 0), at least half as fast as Pf rho where
// 1 - sigma < Pf / 2.  (The bound the test asks for: K's slope in z,
// against what dropping x against the offsets moves K by.)
QUORVEL_ALWAYS_INLINE bool rises(const Levels &v, double sig, double m) {
    return v.heavy ? m < 0.5 * v.Pf : sig > 2.0 * v.Ptop;
}

// rho of softplus(rho) - P_t rho = B by Newton's method from the root of
// softplus(rho) = B; the left side is convex and rises where sigma > P_t.
// The start of the heavy form, the root of Pf rho = B, lies at or above the
// root, so that the convex left side is descended without a turn.  False
// where it rises too slowly (rises) or the steps do not settle.
QUORVEL_ALWAYS_INLINE bool softplus_root(const Levels &v, double B, double &root) {
    const bool heavy = v.heavy;
    const double Pf = v.Pf, Ptop = v.Ptop;
    double rho = heavy ? B / Pf : B + log(-expm1(-B));
    for (int k = 0;; ++k) {  // ends at a step within rounding, or after 8 steps
        const double e = exp(-fabs(rho));
        const double sp = (rho > 0 ? rho : 0.0) + log1p(e);
        const double sig = rho > 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
        const double m1 = rho > 0 ? e / (1.0 + e) : 1.0 / (1.0 + e);
        if (!rises(v, sig, m1) || (heavy && !(rho > 0))) return false;
        const double step = heavy ? ((Pf * rho + log1p(e)) - B) / (Pf - m1)
                                  : ((sp - Ptop * rho) - B) / (sig - Ptop);
        rho -= step;
        if (fabs(step) <= 2.0 * DBL_EPSILON * fmax(1.0, fabs(rho))) break;
        if (k == 8) return false;
    }
    root = rho;
    return true;
}

// Whether the root rho lies far below every offset off top, and the two
// levels' solution there into out.  sigma and 1 - sigma from softplus(rho)
// = B + P_t rho itself, as 1 - e^-softplus and e^-softplus: to their
// rounding, where the round trip through rho (of the size of log R) would
// err by its ulp (for a heavy top from rho, of which softplus is the larger
// part).  x = P_t / (R H) in shares; the test in logarithms.
QUORVEL_ALWAYS_INLINE bool far_below(const LevelSums &s, const Levels &v, double B, double rho,
                                     TwoLevel &out) {
    const double sp = v.heavy ? rho + log1p(exp(-rho)) : B + v.Ptop * rho, sig = -expm1(-sp);
    const double m = exp(-sp), lsig = log(sig), lH = log(s.H);  // m = 1 - sigma
    if (!(rises(v, sig, m) && (v.lPts - lH) - rho <= (log(s.dmin) - 64 * M_LN2) + lsig))
        return false;
    out = {s.Pt, s.Po, s.H, sig, m, lsig, lH, sp, v.heavy ? v.Pf - m : sig - v.Ptop, v.Pf,
           v.top_lost ? s.Plost : NAN};
    return true;
}

// The two levels' solution, from two passes over the arrays: the budget's
// pre-check, the pass of the shares and rough logarithms, the rough test of
// C against the budget, C exactly, the softplus root, and the far-below
// test.
inline bool two_level(const Frame &F, int size, const double *p, const double *V, double klMax,
                      TwoLevel &out) {
    if (!(F.off > 0) || budget_below_two_levels(F, klMax)) return false;
    const LevelSums s = level_sums(F, size, p, V);
    Levels v;
    if (s.vanished || !levels(F, s, v)) return false;
    const double C_low = rough_C_low(s);
    if (!(budget_left(v, klMax, greater(C_low, 0.0)) > 0))
        return false;  // K stays above the budget: the root lies higher
    double C, rho;
    if (!exact_C(F, size, p, V, tiny_floor(F, s, v, C_low), s, v, C)) return false;
    const double B = budget_left(v, klMax, C);
    return B > 0 && softplus_root(v, B, rho) && far_below(s, v, B, rho, out);
}

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
