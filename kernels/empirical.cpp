// The empirical (non-parametric) KL-UCB index: the optimal value of
//   max sum q_i V_i  over distributions q with  KL(p, q) <= d,
// p normalised over its positive entries.
//
// By duality the optimal value is the minimum over l >= L of the convex
//   phi(l) = l - exp(sum p_i log(l - V_i) - d),
// L the largest value of any entry (an entry of zero probability may take
// mass), as phi'(l) = 1 - exp(f(l)) with f the dual function of the
// maximizer, which falls: the minimum lies at the root of f, or at L where
// f(L) < 0.  phi is evaluated about the mean of the values, a sum of terms
// that are never negative (rescaled.hpp), so it keeps the precision of the
// spread; and at its minimum an error in l moves it by the square of that
// error only.  So the search (optimum, rescaled.hpp) takes Halley's steps
// and ends at a point near the root, with phi there less the second-order
// step to its minimum, whose error is of third order; the bracketed root
// search and phi at its root serve where that search hands over.
#include "quorvel.h"
#include "rescaled.hpp"

#include <float.h>
#include <math.h>

using namespace quorvel::rescaled;

double _klucbEmp(int size, const double *p, const double *V, double d) {
    using quorvel::crmath::exp;  // not the C runtime's (crmath_switch.hpp)
    using quorvel::crmath::expm1;
    using quorvel::crmath::log;
    // Scan: top and m the largest and smallest value of positive probability,
    // M0 the largest value of the other entries (NaN values ignored).
    double top = -INFINITY, m = INFINITY, M0 = -INFINITY, pmax = 0.0;
    bool seen0 = false, nan_value = false;
    int positive = 0;
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            ++positive;
            if (V[i] != V[i]) nan_value = true;
            if (V[i] > top) top = V[i];
            if (V[i] < m) m = V[i];
            if (p[i] > pmax) pmax = p[i];
        } else if (V[i] == V[i] && (!seen0 || V[i] > M0)) {
            M0 = V[i];
            seen0 = true;
        }
    }
    if (d != d)
        return NAN;
    if (positive == 0)  // all the mass may go to the largest value
        return seen0 && d > -INFINITY ? M0 : NAN;
    if (nan_value || pmax == INFINITY)  // no proportions
        return NAN;
    const bool above = seen0 && M0 > top;
    // Every feasible q keeps mass on every positive entry.
    if (m == -INFINITY)
        return top == INFINITY || (above && M0 == INFINITY && d > 0) ? NAN : -INFINITY;
    if (top == INFINITY || (above && M0 == INFINITY && d > 0))
        return INFINITY;
    if (d == INFINITY)
        return above ? M0 : top;
    if (top == m) {
        if (!(above && d > 0))
            return top;
        // The zero-entry outcome with nothing to weigh: top + (M0 - top)(1 - e^-d).
        const double E = -expm1(-d);
        const double c = M0 - top;
        return c < INFINITY ? top + c * E : 2.0 * (top * 0.5 + (M0 * 0.5 - top * 0.5) * E);
    }
    Listed listed;
    const Frame F = frame(size, p, V, top, m, pmax, &listed);
    const double mean = (F.T - F.s * F.dbar) / F.h;  // of the values under p
    if (!(d > 0))
        return mean;
    Search S = {F, size, p, V, log(d), F.dbar, 0};
    S.listed = &listed;
    double v, hi = top;
    const double sx0 = M0 * F.h - F.T, x0 = sx0 * F.is;
    // the minimum at M0 where K(x0) < d: the zero-entry outcome, phi taken
    // from the evaluation that tests it (beyond z_high K is below every
    // double, and phi makes its own)
    const double z0 = above ? log(x0) : NAN;
    Plain r0 = above && z0 < z_high ? S.at<true>(z0, x0) : Plain{};
    double E0 = NAN;  // -expm1 of phi's exponent at r0, once made
    if (above && z0 < z_high && r0.K < d) {
        // phi there about the weights' own mean offset where the centre
        // carried in (the mean offset under p, which a tiny share far below
        // sets) would leave it two terms that cancel
        E0 = -expm1((r0.K - d) - r0.l1y());
        if (!phi_from_top(F, S.used, (x0 + S.used) * E0) && r0.c >= 0 &&
            phi_from_top(F, r0.c, (x0 + r0.c) * E0)) {
            r0 = S.at<true>(z0, x0);
            E0 = NAN;
        }
    }
    if (above && (z0 >= z_high || r0.K < d)) {
        const double gap2 = M0 * 0.5 - top * 0.5;
        v = z0 >= z_high ? phi(S, d, x0, gap2) : phi_at(S, d, x0, r0, gap2, z0, M0, E0);
        hi = M0;
    } else if (TwoLevel t; two_level(F, size, p, V, d, t)) {
        // the root far below every offset off top: the optimum is sigma at
        // top and m = 1 - sigma off it, where the weights p_i / d_i have the
        // mean offset Dw = Po / H (their harmonic mean), so its value lies
        // s m Dw below top.  About the mean of the values under p, top - s
        // dbar, it lies s (Pf (dbar_off - Dw) + (sigma - P_t) Dw) above it,
        // dbar = Pf dbar_off; and dbar_off - Dw = Var_w(d) / Dw, w the
        // harmonic weighting: a sum of terms that are never negative, which
        // keeps the rounding of the mean where the answer lies near it.
        // Each form where its terms are the smaller; in logarithms where m
        // falls below the normal doubles, as s m Dw may still be a double
        // far from nothing.
        const double Dw = t.Po / t.H;
        if (!(t.m >= DBL_MIN)) {
            v = F.T / F.h - exp(((log(F.s) - log(F.h)) - t.sp) + log(Dw));
        } else {
            double S2[1];  // H Var_w(d)
            blocked_sums(size, S2, [&](int i, double(&b)[1]) {
                if (p[i] > 0) {
                    const double di = offset(F, V[i]);
                    // p_i (d_i - Dw)^2 / d_i, so that neither p_i / d_i (an
                    // entry far below) nor the square under- or overflows
                    if (di != 0) b[0] += (share(F, p[i]) * ((di - Dw) / di)) * (di - Dw);
                }
            });
            const double corr = t.Pf * ((S2[0] / t.H) / Dw) + t.rise * Dw;
            const double mean_v = F.T - F.s * F.dbar, near = t.m * Dw;
            v = fabs(F.T) + F.s * near < fabs(mean_v) + F.s * corr ? (F.T - F.s * near) / F.h
                                                                  : mean_plus(F, corr) / F.h;
        }
    } else {
        const Optimum o = optimum(S, d);
        if (o.done) {
            v = o.value;
        } else {
            // below z_deep phi is within s e^-318 of its minimum, which is
            // below the rounding of the mean but may not be below that of
            // an answer near top: the search goes on below z_deep then
            // (in z, as x = e^z may vanish there)
            const double z = S.root_in(o.lo == z_deep ? -DBL_MAX : o.lo, o.hi, o.z, false);
            const double x = exp(z);
            v = z > -INFINITY ? phi_at(S, d, x, S.at<true>(z, x), INFINITY, z) : top;
        }
    }
    // q = p is feasible, and no value exceeds the largest
    return v < mean ? mean : v > hi ? hi : v;
}
