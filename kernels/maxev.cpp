// KL-constrained maximization of an expected value: the dual equation solver
// and the maximizer, exported.
//
// Maximize sum q_i V_i over distributions q with sum p_i log(p_i / q_i) <= klMax.
// This is the Lagrangian dual of that linear maximization under a relative
// entropy constraint: stationarity of the Lagrangian in q gives the weights
// q_i proportional to p_i / (l - V_i) for a multiplier l above every value of
// positive probability, and the budget constraint, met with equality, gives
// the one-dimensional equation in l
//   f(l) = (log u - klMax) + y,   u = sum p_i / (l - V_i),  y = sum p_i log(l - V_i)
// (sums over p_i > 0), whose left side is the divergence of those weights
// from p minus the budget when the p_i sum to 1.  Two outcomes need no root:
// mass can go to an entry of zero probability whose value beats all others
// (the zero-entry outcome), or all values of positive probability are equal
// (the flat outcome).
//
// The root is first sought by Newton's iteration from just above the largest
// value, whose results callers compare bit for bit.  Where that iteration does
// not end by its tolerance test (it stalls, cycles, runs out of passes, leaves
// the numbers, or its weights overflow or underflow), and for values spread by
// less than 1e-8, a bracketing solver on a rescaled form of the equation takes
// over; it is sound for values of any magnitude and budgets of any size.
#include "maxev.hpp"
#include "rescaled.hpp"
#include "quorvel.h"

#include <float.h>
#include <math.h>

namespace {

constexpr double tol = 1e-4;

// Passes of Newton's iteration after which it hands over.  Runs that end by
// the tolerance test take a few dozen passes at most, but for those whose
// safeguard halves its way, one pass per halving, towards a root within
// about 2^-100 of the largest value: there the bracketing solver is both
// faster and more accurate.
constexpr int max_passes = 100;

// (l - V_i)^2 overflows beyond this distance: Newton's derivative would lose
// the far entries.
constexpr double square_limit = 1.3407807929942596e154;  // 2^512

// The dual function at l and what Newton's step needs.
struct Dual {
    double f;   // (log u - klMax) + y
    double u;   // sum of p_i / (l - V_i) over the positive entries
    double yp;  // sum of p_i / (l - V_i)^2 over the entries with p_i != 0
};

// f, u and yp at l in one pass: u and y over the positive entries, yp over
// every entry with p_i != 0 (an entry with p_i = 0 would add an exact zero,
// or 0/0 where its value equals l).  Each sum runs in index order on its own,
// as separate passes would.  With keep, the raw weights p_i / (l - V_i) of
// the positive entries are stored in w; without derivative, yp is left 0.
template <bool keep, bool derivative>
inline Dual dual(int size, const double *p, const double *V, double klMax, double l, double *w) {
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
    return {(log(su) - klMax) + sy, su, syp};
}

// How Newton's iteration ended.
struct Newton {
    double l;        // the point of the last evaluation
    double u;        // u there: the sum, in index order, of the raw weights
    bool converged;  // ended by its tolerance test (|f| <= tol, f a number)
    int evaluations;
};

// Newton's method on f from mV + 0.1, a step that lands below mV being
// replaced by the midpoint of the previous point and mV.  lo is the smallest
// value of positive probability.
//
// The iteration's whole state is l, so once l repeats a value it would cycle
// for ever.  The loop ends:
//   - when |f| <= tol (converged), or f is NaN;
//   - when a pass leaves l unchanged or brings back the point of two passes
//     before (a step below half an ulp, a safeguard midpoint that rounds back,
//     a zero step from an overflowed derivative, or a rounding 2-cycle), or
//     brings back the point kept at the last power of two of passes, which
//     catches a longer cycle within twice its length and lead-in;
//   - when l - lo reaches square_limit, beyond which the derivative is lost;
//   - after max_passes passes, which bounds any slower run.
// The safeguard keeps every point at or above mV.  None of the last three
// fires on a run that ends by its tolerance test within max_passes, so such
// runs return exactly the point of the plain iteration.
template <bool keep>
Newton newton(int size, const double *p, const double *V, double klMax, double mV, double lo,
              double *w) {
    double l = mV + 0.1;
    Dual d = dual<keep, true>(size, p, V, klMax, l, w);
    int evaluations = 1;
    double before = l;  // the point of the previous pass
    double mark = l;    // the point at the last power of two of passes
    for (int pass = 0; fabs(d.f) > tol; ++pass) {
        if (pass == max_passes || !(l - lo < square_limit))
            break;
        const double step = d.f / (d.u - d.yp / d.u);
        double next = l - step;
        if (mV > next) {
            next = ((next + step) + mV) * 0.5;
            // next + step gives back the previous point only up to rounding;
            // for a step huge against l it cancels to nothing and the midpoint
            // falls below mV, outside the domain.  Halve from l itself then.
            if (mV > next)
                next = (l + mV) * 0.5;
        }
        if (next == l || next == before || next == mark)
            break;
        before = l;
        l = next;
        if ((pass & (pass + 1)) == 0)  // pass + 1 a power of two
            mark = l;
        d = dual<keep, true>(size, p, V, klMax, l, w);
        ++evaluations;
    }
    return {l, d.u, fabs(d.f) <= tol, evaluations};
}

}  // namespace

namespace quorvel {
namespace rescaled {

// The bracketing solver.
//
// With top and s the largest value of positive probability and the spread of
// those values, put l = top + s x and d_i = (top - V_i) / s in [0, 1].  The
// weights p_i / (x + d_i), normalised, are those of the point l, and the
// divergence of those weights from p (normalised over its positive entries),
// K(x), falls from +inf (or a finite limit when all the mass is at top) to 0
// as x rises from 0 to +inf, whatever the scale and shift of the values.
// Its root K(x) = klMax is sought in w, where x = exp(z) and z = w for w >= 0
// but z = -expm1(-w) below: log K is then close to linear in w at both ends
// (log K ~ log(s^2 var / 2) - 2z for large x, K ~ -z times the mass off top
// for small x), so the search converges in a few steps from the bracket
// [-709, 709], which spans x from exp(-8e307) to exp(709).

// log K at x = exp(z).  Each form is accurate where it is used: for x >= dbar
// the divergence is written about the mean offset, a sum of second-order
// terms that keeps its relative accuracy however small K is; below, the
// weights are summed in logarithms, which keeps it however close x is to 0.
double log_divergence(const Frame &F, int size, const double *p, const double *V, double z) {
    if (z == INFINITY)
        return -INFINITY;
    if (exp(z) >= F.dbar) {
        // With delta_i = d_i - dbar and tau = t / (1 + dbar t), t = 1/x,
        //   K = sum p_i g(u_i) / P + (log(1 + S) - S),  u_i = delta_i tau,
        //   g(u) = log(1 + u) - u / (1 + u) >= 0,  S = sum p_i u_i^2 / (1 + u_i) / P,
        // the first-order terms summing to zero; here u_i >= -1/2.  Each
        // term of the first sum is of second order in u_i and never negative,
        // and the last term is of fourth order, so no two large terms cancel:
        // an entry of tiny p_i far from the rest (u_i huge) adds about
        // p_i log u_i, not p_i u_i twice with opposite signs.  For tau <= 1
        // the sums are taken divided by tau^2, so that K keeps its precision
        // as it falls like tau^2 towards 0.
        const double t = exp(-z);
        const double tau = t / (1.0 + F.dbar * t);
        const double c = tau <= 1 ? tau : 1.0;  // the sums are divided by c^2
        double A = 0.0, S = 0.0;
        for (int i = 0; i < size; ++i) {
            const double pi = share(F, p[i]);
            if (pi > 0) {
                const double del = offset(F, V[i]) - F.dbar;
                const double u = del * tau, v = del * (tau / c);  // v = u / c
                if (u < 0x1p60) {
                    // p_i g(u) / c^2, with g(u) / u^2 = psi(u) + 1 / (1 + u)
                    // where u is small; grouped so that nothing overflows (p_i
                    // d_i is at most P, as d has mean 1 or less)
                    A += fabs(u) < 0.01 ? (pi * v) * (v * (psi(u) + 1.0 / (1.0 + u)))
                                        : (pi * ((log1p(u) - u / (1.0 + u)) / c)) / c;
                    S += (pi * v) * (v / (1.0 + u));
                } else {
                    // a far entry, u perhaps beyond the doubles: to within
                    // 1/u, g(u) = log u - 1 and u^2 / (1 + u) = u - 1
                    A += (pi * (((log(del) + log(tau)) - 1.0) / c)) / c;
                    S += ((pi * del) * (tau / c)) / c;
                }
            }
        }
        A /= F.P;
        S /= F.P;
        // (log(1 + s2) - s2) / c^2 = (c S)^2 psi(s2), s2 = c^2 S <= 1
        const double s2 = (c * c) * S, cS = c * S;
        const double B = A + (s2 > 0 ? (cS * cS) * psi(s2) : 0.0);  // K / c^2
        return B > 0 ? 2.0 * log(c) + log(B) : -INFINITY;
    }
    // K = log(sum p_i e^-g_i / P) + sum p_i g_i / P, g_i = log(1 + d_i / x),
    // the first sum kept as e^L (1 + S) about its largest term.
    double G = 0.0, L = -INFINITY, S = 0.0;
    for (int i = 0; i < size; ++i) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            const double d = offset(F, V[i]);
            const double g = d > 0 ? softplus(log(d) - z) : 0.0;
            const double li = log(pi) - g;
            G += pi * g;
            if (li > L) {
                S = L == -INFINITY ? 0.0 : (S + 1.0) * exp(L - li);
                L = li;
            } else {
                S += exp(li - L);
            }
        }
    }
    const double K = ((L + log1p(S)) - F.logP) + G / F.P;
    return K > 0 ? log(K) : -INFINITY;
}

inline double z_of(double w) { return w >= 0 ? w : -expm1(-w); }

// The root z of K(exp(z)) = klMax for 0 < klMax < inf, -inf where it lies
// below the bracket, so far that x underflows anyway; evaluations counts the
// passes over the arrays.  Brent's zero finder (R. P. Brent, Algorithms for
// Minimization without Derivatives, 1973, ch. 4) on log K - log klMax over w:
// inverse quadratic interpolation or the secant inside a bracket that at
// least halves every few steps, bisection where a value is infinite.
double root(const Frame &F, int size, const double *p, const double *V, double klMax,
            int &evaluations) {
    const double lk = log(klMax);
    auto H = [&](double w) {
        ++evaluations;
        return log_divergence(F, size, p, V, z_of(w)) - lk;
    };
    double a = -709.0, b = 709.0;
    double fa = H(a), fb = H(b);
    if (!(fa > 0))
        return -INFINITY;
    if (!(fb < 0))
        return INFINITY;
    // H falls: the root lies between b and c, fb and fc of opposite signs.
    double c = a, fc = fa, d = b - a, e = d;
    for (int it = 0; it < quorvel::bracketed_evaluations - 2; ++it) {
        if ((fb > 0) == (fc > 0)) {
            c = a;
            fc = fa;
            d = e = b - a;
        }
        if (fabs(fc) < fabs(fb)) {
            a = b; b = c; c = a;
            fa = fb; fb = fc; fc = fa;
        }
        const double tol1 = 2.0 * DBL_EPSILON * fabs(b) + 1e-13;
        const double xm = 0.5 * (c - b);
        if (fabs(xm) <= tol1 || fb == 0)
            break;
        if (fabs(e) >= tol1 && fabs(fa) > fabs(fb) && isfinite(fa) && isfinite(fb) && isfinite(fc)) {
            // inverse quadratic interpolation, or the secant where a == c
            const double s = fb / fa;
            double P, Q;
            if (a == c) {
                P = 2.0 * xm * s;
                Q = 1.0 - s;
            } else {
                const double q = fa / fc, r = fb / fc;
                P = s * (2.0 * xm * q * (q - r) - (b - a) * (r - 1.0));
                Q = (q - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (P > 0) Q = -Q; else P = -P;
            if (2.0 * P < fmin(3.0 * xm * Q - fabs(tol1 * Q), fabs(e * Q))) {
                e = d;
                d = P / Q;
            } else {
                d = xm;
                e = d;
            }
        } else {
            d = xm;
            e = d;
        }
        a = b;
        fa = fb;
        b += fabs(d) > tol1 ? d : copysign(tol1, xm);
        fb = H(b);
    }
    return z_of(b);
}

// The scan of the positive entries that the bracketing solver needs: false
// where their values are not all finite or are all equal.
bool frame(int size, const double *p, const double *V, Frame &F) {
    F.pmax = 0.0;
    for (int i = 0; i < size; ++i)
        if (p[i] > F.pmax) F.pmax = p[i];
    if (!(F.pmax < INFINITY))
        return false;
    double top = -INFINITY, m = INFINITY;
    for (int i = 0; i < size; ++i) {
        if (share(F, p[i]) > 0) {
            if (V[i] > top) top = V[i];
            if (V[i] < m) m = V[i];
        }
    }
    if (!(isfinite(top) && isfinite(m) && top > m))
        return false;
    // The unit s is the mean offset under p, not the spread: an entry of tiny
    // p_i far below the rest would otherwise set the scale, put the offsets
    // that carry the mass and the root x at subnormal sizes and lose them.
    // It is kept at least 2^-960 of the spread, so that no offset exceeds
    // 2^960 and every u_i, g(u_i) and weight below stays finite; h scales
    // the values first where their differences could overflow.
    F.top = top;
    F.h = top - m <= 0x1p990 ? 1.0 : 0x1p-40;
    F.s = 1.0;
    double P = 0.0, D = 0.0;
    for (int i = 0; i < size; ++i) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            P += pi;
            D += pi * offset(F, V[i]);
        }
    }
    const double spread = top * F.h - m * F.h, floor = spread * 0x1p-960;
    F.s = D / P > floor ? D / P : floor;
    if (!(F.s >= DBL_MIN))  // a subnormal scale: the spread, which is positive
        F.s = spread;
    D = 0.0;
    for (int i = 0; i < size; ++i) {
        const double pi = share(F, p[i]);
        if (pi > 0) D += pi * offset(F, V[i]);
    }
    F.P = P;
    F.logP = log(P);
    F.dbar = D / P;
    return true;
}

}  // namespace rescaled
}  // namespace quorvel

namespace {

using namespace quorvel::rescaled;

// Uq[i] <- w_i / (sum of w) for the entries with sel(i), 0 elsewhere, where
// w_i = p_i / (the largest such p_i) keeps the sum finite (an infinite p_i
// counts as 1 and every finite one as 0 then).
template <class Sel>
void normalised(int size, const double *p, double *Uq, Sel sel) {
    double pmax = 0.0, sum = 0.0;
    for (int i = 0; i < size; ++i)
        if (sel(i) && p[i] > pmax) pmax = p[i];
    for (int i = 0; i < size; ++i) {
        Uq[i] = !sel(i) ? 0.0 : pmax == INFINITY ? (p[i] == INFINITY ? 1.0 : 0.0) : p[i] / pmax;
        sum += Uq[i];
    }
    for (int i = 0; i < size; ++i)
        if (sel(i)) Uq[i] = Uq[i] / sum;
}

// p normalised over its positive entries: the limit of the weights as l rises
// without bound, and the answer of a budget of 0.
void proportional(int size, const double *p, double *Uq) {
    normalised(size, p, Uq, [p](int i) { return p[i] > 0; });
}

// All the mass on the positive entries of value top, in proportion to p: the
// limit of the weights as l falls to top, and the answer of an infinite budget.
void at_top(int size, const double *p, const double *V, double top, double *Uq) {
    normalised(size, p, Uq, [p, V, top](int i) { return p[i] > 0 && V[i] == top; });
}

// The normalised weights p_i / (x + d_i) at x = exp(z) into Uq, summed in
// logarithms so that neither x near 0 nor x near +inf loses them, times
// scale (the mass rb of the zero-entry outcome).  Each positive entry keeps
// at least the smallest subnormal: the optimum never makes a weight zero,
// and a zero would make the divergence infinite.
void weights(const Frame &F, int size, const double *p, const double *V, double z, double scale,
             double *Uq) {
    double L = -INFINITY;
    for (int i = 0; i < size; ++i) {
        const double pi = share(F, p[i]);
        if (pi > 0) {
            const double d = offset(F, V[i]);
            const double g = d > 0 ? softplus(log(d) - z) : 0.0;
            Uq[i] = log(pi) - g;
            if (Uq[i] > L) L = Uq[i];
        } else if (p[i] > 0) {
            Uq[i] = -INFINITY;  // left out of the frame: the smallest weight
        }
    }
    if (L == -INFINITY) {
        // Every weight vanishes against p's largest entry: those at top,
        // in proportion to p, hold the mass.
        at_top(size, p, V, F.top, Uq);
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = fmax(scale * Uq[i], DBL_TRUE_MIN);
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < size; ++i)
        if (p[i] > 0) sum += exp(Uq[i] - L);
    const double shift = L + log(sum) - log(scale);
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            const double w = exp(Uq[i] - shift);
            // a subnormal weight is rounded up, never down, to keep the
            // divergence within the budget: at most one ulp of error from
            // exp, and 5e-324 for a weight below the doubles
            Uq[i] = w >= DBL_MIN ? w : nextafter(w, INFINITY);
        }
    }
}

// The interior answer by the bracketing solver: budgets of 0 and below give
// p, an infinite one the mass at top.
void interior(const Frame &F, int size, const double *p, const double *V, double klMax, double *Uq,
              int &evaluations) {
    if (!(klMax > 0)) {
        proportional(size, p, Uq);
        return;
    }
    const double z = klMax == INFINITY ? -INFINITY : root(F, size, p, V, klMax, evaluations);
    weights(F, size, p, V, z, 1.0, Uq);
}

}  // namespace

double _reseqp(int size, const double *p, const double *V, double klMax, double mV) {
    double lo = INFINITY;
    bool numbers = klMax == klMax;
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            if (V[i] < lo) lo = V[i];
            if (V[i] != V[i]) numbers = false;
        }
    }
    if (lo == INFINITY)  // no positive entry: f is -inf or NaN everywhere
        return mV + 0.1;
    const Newton r = newton<false>(size, p, V, klMax, mV, lo, nullptr);
    Frame F;
    if (r.converged || !numbers || !frame(size, p, V, F))
        return r.l;
    // The root of the rescaled equation, as a point above top and mV.
    double l;
    if (klMax <= 0) {
        l = INFINITY;
    } else {
        int evaluations = 0;
        const double z = klMax == INFINITY ? -INFINITY : root(F, size, p, V, klMax, evaluations);
        l = (F.top * F.h + F.s * exp(z)) / F.h;
        if (!(l > F.top)) l = nextafter(F.top, INFINITY);
    }
    return l > mV ? l : mV;
}

quorvel::MaxEVRun quorvel::maxEV_run(int size, const double *p, const double *V, double klMax,
                                     double *Uq) {
    // Scan: M[1] the largest value of positive probability, M[0] the largest
    // of the others, each set by the first value that is a number (seen), so
    // that every double counts; m the smallest of positive probability; j the
    // first entry that is not positive holding M[0].
    double M[2] = {-INFINITY, -INFINITY};
    bool seen[2] = {false, false};
    double m = INFINITY;
    int j = 0, positive = 0;
    bool numbers = klMax == klMax;  // no NaN budget, no NaN value of positive probability
    for (int i = 0; i < size; ++i) {
        Uq[i] = 0.0;
        const int k = p[i] > 0;
        if (V[i] > M[k] || (!seen[k] && V[i] == V[i])) {
            M[k] = V[i];
            seen[k] = true;
            if (!k) j = i;
        }
        if (k) {
            ++positive;
            if (V[i] < m) m = V[i];
            if (V[i] != V[i]) numbers = false;
        }
    }
    MaxEVRun run = {0, false};

    if (positive == 0) {
        // The zero-entry outcome with no positive entry: f = (log 0 - klMax) + 0
        // is -inf but for a budget of NaN or -inf, and the mass goes to j.
        if (seen[0] && (-INFINITY - klMax) + 0.0 < 0)
            Uq[j] = 1.0;
        return run;
    }
    if (numbers && klMax < 0) {  // no q meets the budget; p is the nearest
        proportional(size, p, Uq);
        return run;
    }
    if (numbers && klMax == INFINITY) {  // all the mass on the largest value
        if (seen[0] && M[0] > M[1]) Uq[j] = 1.0;
        else at_top(size, p, V, M[1], Uq);
        return run;
    }
    // The frame of the bracketing solver, made on first need: ordinary calls
    // never need it.
    Frame F;
    int framed = -1;
    auto in_frame = [&] {
        if (framed < 0) framed = numbers && frame(size, p, V, F);
        return framed == 1;
    };

    // Zero-entry outcome: where f < 0 at M[0], the optimum puts 1 - exp(f)
    // on entry j and keeps the shape of the weights at M[0] on the rest.
    if (seen[0] && M[0] > M[1]) {
        // The evaluation leaves the raw weights p_i / (M[0] - V_i) in Uq.
        const Dual d = dual<true, false>(size, p, V, klMax, M[0], Uq);
        run.evaluations = 1;
        bool plain = !numbers || (isfinite(d.f) && d.u > 0 && d.u < INFINITY);
        if (plain && d.f < 0) {
            const double rb = exp(d.f);
            const double scale = rb / d.u;
            // a subnormal or infinite scale loses the weights' precision
            if (numbers && !(scale >= DBL_MIN && scale < INFINITY)) plain = false;
            for (int i = 0; i < size; ++i) {
                if (p[i] > 0) {
                    Uq[i] = scale * Uq[i];
                    // a weight lost to underflow leaves the divergence
                    // infinite, a subnormal one loses its precision
                    if (numbers && !(Uq[i] >= DBL_MIN)) plain = false;
                }
            }
            if (plain) {
                Uq[j] = 1.0 - rb;
                return run;
            }
        }
        if (!plain) {
            // The differences M[0] - V_i overflow or vanish, or the weights
            // underflow: the same test in the rescaled frame, at
            // x = (M[0] - top) / s.  Where the positive
            // values are all equal, the weights are p at every point and f is
            // -klMax; where they are not all finite, no test is made.
            double f = NAN, z = 0.0;
            if (in_frame()) {
                z = log((M[0] * F.h - F.top * F.h) / F.s);
                ++run.evaluations;
                f = exp(log_divergence(F, size, p, V, z)) - klMax;
            } else if (isfinite(M[1]) && M[1] == m) {
                f = -klMax;
            }
            if (f < 0) {
                const double rb = exp(f);
                if (framed == 1) {
                    weights(F, size, p, V, z, rb, Uq);
                } else {
                    proportional(size, p, Uq);
                    for (int i = 0; i < size; ++i)
                        if (p[i] > 0) Uq[i] = fmax(rb * Uq[i], DBL_TRUE_MIN);
                }
                Uq[j] = 1.0 - rb;
                run.bracketed = true;
                return run;
            }
        }
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = 0.0;
    }

    if (numbers) {
        // Values all equal (every feasible q has the same expected value, p
        // among them) or not all finite (every feasible q, which keeps all
        // the positive entries, has the same infinite or undefined one).
        if (!(isfinite(M[1]) && isfinite(m) && M[1] > m) || (M[1] - m < 1e-8 && !in_frame())) {
            proportional(size, p, Uq);
            return run;
        }
        // Values spread by less than 1e-8, too little for Newton's start point.
        if (M[1] - m < 1e-8) {
            run.bracketed = true;
            interior(F, size, p, V, klMax, Uq, run.evaluations);
            return run;
        }
    } else if ((M[1] - m) < 1e-8) {
        // Flat by a NaN: the first positive entry takes all.
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = 1.0;
                return run;
            }
        }
    }

    // Interior outcome: Newton's iteration, its raw weights p_i / (l - V_i)
    // of its last point left in Uq and their sum, in index order, in u.
    const Newton r = newton<true>(size, p, V, klMax, M[1], m, Uq);
    run.evaluations += r.evaluations;
    bool sound = !numbers || (r.converged && r.u > 0 && r.u < INFINITY);
    if (sound) {
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = Uq[i] / r.u;
        // a weight that underflows leaves the divergence infinite, a
        // subnormal one loses its precision
        for (int i = 0; numbers && i < size; ++i)
            if (p[i] > 0 && !(Uq[i] >= DBL_MIN)) sound = false;
        if (sound)
            return run;
    }
    if (!in_frame()) {  // p_i so large that the weights overflow, for instance
        proportional(size, p, Uq);
        return run;
    }
    run.bracketed = true;
    interior(F, size, p, V, klMax, Uq, run.evaluations);
    return run;
}

void _maxEV(int size, const double *p, const double *V, double klMax, double *Uq) {
    quorvel::maxEV_run(size, p, V, klMax, Uq);
}
