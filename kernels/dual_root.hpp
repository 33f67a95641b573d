// The root of the dual equation K(e^z) = klMax in z: its start points and
// the search that carries the centre of the sums from one evaluation to the
// next.  Not exported.
#ifndef QUORVEL_DUAL_ROOT_HPP
#define QUORVEL_DUAL_ROOT_HPP

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "crmath_switch.hpp"
#include "dual_sums.hpp"
#include "zero.hpp"

QUORVEL_NAMESPACE_BEGIN
namespace rescaled {

// Evaluations of K that the root search makes at most in each of the two
// ranges: Newton's iteration converges in a few steps from the start point;
// the cap bounds the bisections that guard it.
constexpr int max_evaluations = 64;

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

}  // namespace rescaled
QUORVEL_NAMESPACE_END  // quorvel

#endif
