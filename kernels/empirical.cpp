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
#include "scan.hpp"

#include <float.h>
#include <math.h>

namespace {

using namespace quorvel::rescaled;
using quorvel::scan::Edge;
using quorvel::scan::Entries;

// the correctly rounded functions, not the C runtime's (crmath_switch.hpp)
using quorvel::crmath::exp;
using quorvel::crmath::expm1;
using quorvel::crmath::log;

// The zero-entry outcome with nothing to weigh: top + (M0 - top)(1 - e^-d).
double flat_zero_entry(const Entries &E, double d) {
    const double Em = -expm1(-d);
    const double c = E.M0 - E.top;
    return c < INFINITY ? E.top + c * Em : 2.0 * (E.top * 0.5 + (E.M0 * 0.5 - E.top * 0.5) * Em);
}

// The value of each outcome that the table of the scan gives alone.
double edge_value(Edge e, const Entries &E, double d) {
    switch (e) {
    case Edge::to_zero_entry:  // all the mass may go to the largest value
        return E.M0;
    // Every feasible q keeps mass on every positive entry.
    case Edge::infinite_below:
        return -INFINITY;
    case Edge::infinite_above:
        return INFINITY;
    case Edge::at_top:
    case Edge::flat:
        return E.top;
    case Edge::flat_zero_entry:
        return flat_zero_entry(E, d);
    case Edge::nothing:
    case Edge::undefined:
    case Edge::no_proportions:  // no proportions
    case Edge::infinite_both:
    case Edge::proportional:  // these two the frame decides (solved_value)
    case Edge::interior:
        break;
    }
    return NAN;
}

// The zero-entry outcome, M0 above top: the minimum at M0 where K(x0) < d,
// phi taken from the evaluation that tests it (beyond z_high K is below
// every double, and phi makes its own).  False where the minimum lies
// below M0; S keeps its evaluations for the search that goes on then.
bool zero_entry_value(Search &S, double d, double M0, double top, double &v) {
    const Frame &F = S.F;
    const double sx0 = M0 * F.h - F.T, x0 = sx0 * F.is;
    const double z0 = log(x0);
    Plain r0 = z0 < z_high ? S.at<true>(z0, x0) : Plain{};
    double E0 = NAN;  // -expm1 of phi's exponent at r0, once made
    if (z0 < z_high && r0.K < d) {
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
    if (!(z0 >= z_high || r0.K < d))
        return false;
    const double gap2 = M0 * 0.5 - top * 0.5;
    v = z0 >= z_high ? phi(S, d, x0, gap2) : phi_at(S, d, x0, r0, gap2, z0, M0, E0);
    return true;
}

// The root far below every offset off top: the optimum is sigma at top and
// m = 1 - sigma off it, where the weights p_i / d_i have the mean offset
// Dw = Po / H (their harmonic mean), so its value lies s m Dw below top.
// About the mean of the values under p, top - s dbar, it lies s (Pf
// (dbar_off - Dw) + (sigma - P_t) Dw) above it, dbar = Pf dbar_off; and
// dbar_off - Dw = Var_w(d) / Dw, w the harmonic weighting: a sum of terms
// that are never negative, which keeps the rounding of the mean where the
// answer lies near it.  Each form where its terms are the smaller; in
// logarithms where m falls below the normal doubles, as s m Dw may still be
// a double far from nothing.
double two_level_value(const Frame &F, int size, const double *p, const double *V,
                       const TwoLevel &t) {
    const double Dw = t.Po / t.H;
    if (!(t.m >= DBL_MIN))
        return F.T / F.h - exp(((log(F.s) - log(F.h)) - t.sp) + log(Dw));
    double S2[1];  // H Var_w(d)
    blocked_sums(size, S2, [&](int i, double(&b)[1]) {
        if (p[i] > 0) {
            const double di = offset(F, V[i]);
            // p_i (d_i - Dw)^2 / d_i, so that neither p_i / d_i (an entry
            // far below) nor the square under- or overflows
            if (di != 0) b[0] += (share(F, p[i]) * ((di - Dw) / di)) * (di - Dw);
        }
    });
    const double corr = t.Pf * ((S2[0] / t.H) / Dw) + t.rise * Dw;
    const double mean_v = F.T - F.s * F.dbar, near = t.m * Dw;
    return fabs(F.T) + F.s * near < fabs(mean_v) + F.s * corr ? (F.T - F.s * near) / F.h
                                                              : mean_plus(F, corr) / F.h;
}

// The optimum's value: from the search, or where it hands over, from the
// root.  Below z_deep phi is within s e^-318 of its minimum, which is below
// the rounding of the mean but may not be below that of an answer near top:
// the search goes on below z_deep then (in z, as x = e^z may vanish there).
double optimum_value(Search &S, double d, double top) {
    const Optimum o = optimum(S, d);
    if (o.done)
        return o.value;
    const double z = S.root_in(o.lo == z_deep ? -DBL_MAX : o.lo, o.hi, o.z, false);
    const double x = exp(z);
    return z > -INFINITY ? phi_at(S, d, x, S.at<true>(z, x), INFINITY, z) : top;
}

// The value where the frame decides: the mean of the values under p where
// p is the answer, else the zero-entry outcome, the two-level answer or the
// optimum, in that order, kept between the mean and the largest value.
// Out of line: the outcomes of the table then return without making room
// for the frame's list of entries on the stack (a row of one entry takes
// 4 ns so, against 5 ns inlined).
QUORVEL_NOINLINE double solved_value(int size, const double *p, const double *V, double d,
                                     const Entries &E, bool proportional) {
    Listed listed;
    const Frame F = frame(size, p, V, E.top, E.m, E.pmax, &listed);
    const double mean = (F.T - F.s * F.dbar) / F.h;  // of the values under p
    if (proportional)
        return mean;
    Search S = {F, size, p, V, log(d), F.dbar, 0};
    S.listed = &listed;
    double v, hi = E.top;
    if (E.above() && zero_entry_value(S, d, E.M0, E.top, v))
        hi = E.M0;
    else if (TwoLevel t; two_level(F, size, p, V, d, t))
        v = two_level_value(F, size, p, V, t);
    else
        v = optimum_value(S, d, E.top);
    // q = p is feasible, and no value exceeds the largest
    return v < mean ? mean : v > hi ? hi : v;
}

}  // namespace

double _klucbEmp(int size, const double *p, const double *V, double d) {
    using namespace quorvel::scan;
    const Entries E = entries<IndexRules>(size, p, V);
    const Edge e = edge<IndexRules>(E, d);
    if (e == Edge::proportional || e == Edge::interior)
        return solved_value(size, p, V, d, E, e == Edge::proportional);
    return edge_value(e, E, d);
}
