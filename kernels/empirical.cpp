// The empirical (non-parametric) KL-UCB index: the optimal value of
//   max sum q_i V_i  over distributions q with  KL(p, q) <= d,
// p normalised over its positive entries.
//
// By duality the optimal value is the minimum over l >= L of the convex
//   phi(l) = l - exp(sum p_i log(l - V_i) - d),
// L the largest value of any entry (an entry of zero probability may take
// mass), since phi'(l) = 1 - exp(f(l)) with f the dual function of the
// maximizer: the minimum lies at the root of f, or at L where f(L) < 0.
// About the mean c = l - Vbar, u_i = (Vbar - V_i) / c, this is
//   phi(l) = Vbar + c (1 - exp(-(d + sum p_i h(u_i)))),  h(u) = u - log(1 + u) >= 0,
// a sum of terms that are never negative, so it keeps the precision of the
// spread of the values, and an error in l moves it by the square of that
// error only.
#include "quorvel.h"
#include "rescaled.hpp"

#include <float.h>
#include <math.h>

using namespace quorvel::rescaled;

namespace {

// phi at l = top + s x (h-scaled units: sx = s x), as a value.
double phi(const Frame &F, int size, const double *p, const double *V, double d, double x,
           double sx) {
    const double tau = 1.0 / (x + F.dbar);
    double H = 0.0;
    for (int i = 0; i < size; ++i) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            const double di = offset(F, V[i]);
            const double u = (di - F.dbar) * tau;
            double h;
            if (fabs(u) < 0.01)
                h = -(u * u) * psi(u);
            else
                h = u - (u > -0.5 ? log1p(u) : log((x + di) * tau));
            H += pi * h;
        }
    }
    const double E = -expm1(-(d + H / F.P));
    const double mean = F.top * F.h - F.s * F.dbar;  // Vbar h
    return (mean + (sx + F.s * F.dbar) * E) / F.h;
}

}  // namespace

double _klucbEmp(int size, const double *p, const double *V, double d) {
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
    if (nan_value)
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
    Frame F;
    if (!frame(size, p, V, F))
        return NAN;  // infinite p: not yet handled
    if (!(d > 0))  // p itself: the mean of the values
        return (F.top * F.h - F.s * F.dbar) / F.h;
    if (above) {
        const double sx0 = M0 * F.h - F.top * F.h;
        const double x0 = sx0 / F.s;
        if (exp(log_divergence(F, size, p, V, log(x0))) < d)
            return phi(F, size, p, V, d, x0, sx0);
    }
    int evaluations = 0;
    const double z = root(F, size, p, V, d, evaluations);
    const double x = exp(z);
    const double v = phi(F, size, p, V, d, x, F.s * x);
    return v < F.top ? v : F.top;
}
