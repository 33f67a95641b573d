// KL-constrained maximization of an expected value: the dual equation solver
// and the maximizer, exported.
//
// Maximize sum q_i V_i over distributions q with sum p_i log(p_i / q_i) <= klMax.
// At the optimum q_i is proportional to p_i / (l - V_i) for a point l above
// every value of positive probability, where l is the root of the dual function
//   f(l) = (log u - klMax) + y,   u = sum p_i / (l - V_i),  y = sum p_i log(l - V_i)
// (sums over p_i > 0), unless mass can go to an entry of zero probability whose
// value beats all others (the zero-entry outcome) or all values of positive
// probability are equal (the flat outcome).
#include "quorvel.h"

#include <math.h>

namespace {

constexpr double tol = 1e-4;

// Passes of the Newton iteration after which the solver gives up and returns
// its point.  No convergent run comes near it: the safeguard halves the
// distance to mV, from 0.1 down to at worst 2^-1074, in fewer than 1100
// passes, and Newton's steps converge in a few dozen once close.
constexpr int max_passes = 5000;

// f, u and yp at l in one pass: u and y over the positive entries, yp, the
// sum of p_i / (l - V_i)^2 for the derivative, over every entry.  Each sum
// runs in index order on its own, as three separate passes would.  An entry
// with p_i = 0 would add an exact zero to yp; it is skipped, so that it adds
// nothing either where its value equals l (0/0) or is NaN.
// With keep, the raw weights p_i / (l - V_i) of the positive entries are
// also stored in w, so that the maximizer has those of the last point;
// without derivative, yp is left out.
template <bool keep, bool derivative = true>
inline double dual(int size, const double *p, const double *V, double klMax, double l,
                   double &u, double &yp, double *w) {
    double su = 0.0, sy = 0.0, syp = 0.0;
    for (int i = 0; i < size; ++i) {
        const double t = l - V[i];
        if (p[i] > 0) {
            const double wi = p[i] / t;
            if (keep) w[i] = wi;
            su += wi;
            sy += p[i] * log(t);
        }
        if (derivative && p[i] != 0)
            syp += p[i] / (t * t);
    }
    u = su;
    yp = syp;
    return (log(su) - klMax) + sy;
}

inline bool any_positive(int size, const double *p) {
    for (int i = 0; i < size; ++i)
        if (p[i] > 0) return true;
    return false;
}

// Newton's method on f from mV + 0.1, a step that lands below mV being
// replaced by the midpoint of the previous point and mV.
//
// The iteration's whole state is l, so once l repeats a value it would cycle
// for ever.  The loop therefore ends:
//   - when |f| <= tol, or f is NaN (the answer, or no answer to be had);
//   - at once when no entry is positive (f is -inf or NaN everywhere);
//   - when a pass leaves l unchanged or brings back the point of two passes
//     before (a step below half an ulp, a safeguard midpoint that rounds back,
//     a zero step from an overflowed derivative, or a rounding 2-cycle);
//   - after max_passes passes, which bounds any longer cycle.
// The safeguard keeps every point at or above mV.
// None of the last three fires on a run that ends by its tolerance test, so
// such runs return exactly the point of the plain iteration.
// With keep, w receives the raw weights at the returned point and sum their
// sum in index order, u of the last evaluation.  good is the last finite
// point at which f was a number.
template <bool keep>
double solve(int size, const double *p, const double *V, double klMax, double mV, double *w,
             double &sum, double &good) {
    double l = mV + 0.1;
    sum = 0.0;
    good = l;
    if (!any_positive(size, p))
        return l;
    double u, yp;
    double f = dual<keep>(size, p, V, klMax, l, u, yp, w);
    if (f == f)
        good = l;
    double before = l;  // the point of the previous pass
    for (int pass = 0; fabs(f) > tol && pass < max_passes; ++pass) {
        const double step = f / (u - yp / u);
        double next = l - step;
        if (mV > next) {
            next = ((next + step) + mV) * 0.5;
            // next + step gives back the previous point only up to rounding;
            // for a step huge against l it cancels to nothing and the midpoint
            // falls below mV, outside the domain.  Halve from l itself then.
            if (mV > next)
                next = (l + mV) * 0.5;
        }
        if (next == l || next == before)
            break;
        before = l;
        l = next;
        f = dual<keep>(size, p, V, klMax, l, u, yp, w);
        if (f == f && isfinite(l))
            good = l;
    }
    // Every exit leaves l the point of the last evaluation.
    sum = u;
    return l;
}

}  // namespace

double _reseqp(int size, const double *p, const double *V, double klMax, double mV) {
    double sum, good;
    return solve<false>(size, p, V, klMax, mV, nullptr, sum, good);
}

void _maxEV(int size, const double *p, const double *V, double klMax, double *Uq) {
    // Scan: M[1] the largest value of positive probability, M[0] the largest
    // of the others, m the smallest of positive probability, j the first
    // zero-probability entry holding M[0].
    double M[2] = {-1e300, -1e300};
    double m = 1e300;
    int j = 0;
    for (int i = 0; i < size; ++i) {
        Uq[i] = 0.0;
        const int k = p[i] > 0;
        if (V[i] > M[k]) {
            M[k] = V[i];
            if (p[i] == 0) j = i;
        }
        if (p[i] > 0 && V[i] < m) m = V[i];
    }

    // Zero-entry outcome: where f < 0 at M[0], the optimum puts 1 - exp(f)
    // on entry j and keeps the shape of the weights at M[0] on the rest.
    if (M[0] > M[1]) {
        // The evaluation leaves the raw weights p_i / (M[0] - V_i) in Uq and
        // their sum in u.
        double u, unused;
        const double f = dual<true, false>(size, p, V, klMax, M[0], u, unused, Uq);
        if (f < 0) {
            const double rb = exp(f);
            const double scale = rb / u;
            for (int i = 0; i < size; ++i)
                if (p[i] > 0) Uq[i] = scale * Uq[i];
            Uq[j] = 1.0 - rb;
            return;
        }
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = 0.0;
    }

    // Flat outcome: all mass on the first positive entry.
    if ((M[1] - m) < 1e-8) {
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = 1.0;
                return;
            }
        }
    }

    // Interior outcome.
    // The solver leaves the raw weights p_i / (l - V_i) of its last point in
    // Uq and their sum, in index order, in sum.
    double sum, good;
    const double l = solve<true>(size, p, V, klMax, M[1], Uq, sum, good);
    if (!isfinite(l) && isfinite(good)) {
        // The iteration ran off to an infinity or NaN: a step out of a
        // stretch where f is all but flat, its derivative lost to rounding.
        // Take the weights of the last point where f was a number instead.
        sum = 0.0;
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = p[i] / (good - V[i]);
                sum += Uq[i];
            }
        }
    }
    if (sum == 0.0) {
        // The raw weights underflow: l is so far above the values (a huge
        // step out of a flat stretch of f) that the distribution is the limit
        // l -> +inf, which is p itself.
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = p[i];
                sum += Uq[i];
            }
        }
    } else if (sum == INFINITY) {
        // The raw weights overflow.  Where some are infinite, l lies within
        // rounding of their values (a budget so large that the root is closer
        // to M[1] than the spacing of doubles there), and the distribution is
        // the limit l -> M[1], which shares the mass among those entries in
        // proportion to p_i.  Where they are finite but their sum is not,
        // rescale them by the largest first.
        double w = 0.0;
        for (int i = 0; i < size; ++i)
            if (p[i] > 0 && Uq[i] > w) w = Uq[i];
        sum = 0.0;
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = w == INFINITY ? (Uq[i] == INFINITY ? p[i] : 0.0) : Uq[i] / w;
                sum += Uq[i];
            }
        }
    }
    for (int i = 0; i < size; ++i)
        if (p[i] > 0) Uq[i] = Uq[i] / sum;
}
