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
#include "quorvel.h"
#include "rescaled.hpp"
#include "scan.hpp"

#include <float.h>
#include <math.h>

namespace {

using quorvel::scan::Edge;
using quorvel::scan::Entries;

// the correctly rounded functions, not the C runtime's (crmath_switch.hpp)
using quorvel::crmath::exp;
using quorvel::crmath::expm1;
using quorvel::crmath::log;

constexpr double tol = 1e-4;

// Passes of Newton's iteration after which it hands over.  Runs that end by
// the tolerance test take a few dozen passes at most, but for those whose
// safeguard halves its way, one pass per halving, towards a root within
// about 2^-100 of the largest value: there the bracketing solver is both
// faster and more accurate.
constexpr int max_passes = 100;
static_assert(quorvel::newton_evaluations == max_passes + 2, "Newton's bound of evaluations");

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

// Consecutive safeguard midpoints after which the iteration asks whether its
// root lies below the smallest double above mV (see Hopeless): of the runs
// that end by their tolerance test on random p, about one in 200 halves that
// often in a row (at n = 100; one in 400 at n = 10), and pays one evaluation.
constexpr int halvings_before_test = 8;

// Both early hand-overs (Hopeless, refused_by_tiny) give the answer of the
// literal run that they cut short; the tests build the maximizer without
// them, to compare the two.
#ifdef QUORVEL_MAXEV_FULL_LITERAL
constexpr bool early_hand_over = false;
#else
constexpr bool early_hand_over = true;
#endif

// The test by which Newton's iteration from mV = top hands over as soon as
// it is halving towards a root that no double above top reaches, on a p
// summing to 1: no later point can then meet |f| <= tol, so the run would
// not be kept, and the bracketing solver, which uses nothing of it, gives
// the same answer sooner.
//
// Why.  With P the sum of the positive p_i, f'(l) = u - yp/u, and u^2 <= P
// yp (Cauchy-Schwarz), so f' <= (P - 1) yp/u <= (P - 1)^+ / (l - top): f
// falls, but for a rise below (P - 1)^+ log((l - top) / (l_min - top)) <=
// 1200 (P - 1)^+ over the points l >= l_min = nextafter(top) below top +
// 2^611.  Every point the iteration evaluates lies there: the first is top +
// 0.1 with top - m < 2^500; a step is taken only from a point within 2^512
// of m, where u >= pmax 2^-512 >= 2^-545 (pmax >= P / 2^31); there u - yp/u
// is at least u/2 (where yp/u < u/2) or the difference of two doubles of at
// least u/2, so 0 (an infinite step, whose point gives a NaN) or at least
// their ulp, 2^-598, while |f| < 2^12 (|log u|, |y| / P <= 745, klMax <=
// 1024): the step is below 2^610; a safeguard midpoint lies no higher than
// the point it halves from.  At such a point, each difference l - V_i errs
// by at most 2^-53 of itself (one that lands among the subnormals is exact)
// and lies in [2^-1074, 2^612), so each logarithm errs by about 2^-53 (745 +
// 1 ulp); the raw weights err by 2^-52 of themselves and 2^-1075, below
// 2^-400 of u; the sums add A roundings of 745 at most (A the positive
// entries), and the last two operations two more: the computed f lies within
//   E = (A + 8) 2^-50 (700 + klMax)
// of f, a bound with room for the constants above.  So a computed f(l_min)
// below -(tol + 2 E + 1200 (P - 1)^+) gives f(l) below -(tol + E) and the
// computed f(l) below -tol at every point to come.  The test is made once,
// after halvings_before_test midpoints in a row, so that a run that ends by
// its tolerance test pays nothing or one evaluation.
struct Hopeless {
    bool applies;  // top the safeguard, p summing to 1, top - m < 2^500, 0 <= klMax <= 1024
    int positive;  // A
    double psum;   // the sum of the positive p_i, in index order

    // The bound that f(l_min) must fall below, made only where it is asked
    // for.  (P - 1)^+ <= |psum - 1| + A 2^-53 (1 + 1/10): the rounding of
    // the sum.
    double below(double klMax) const {
        const double E = (positive + 8.0) * 0x1p-50 * (700.0 + klMax);
        const double rise = 1200.0 * (fabs(psum - 1.0) + 1.1 * positive * 0x1p-53);
        return -((tol + 2.0 * E + rise) * (1.0 + 0x1p-40));  // rounded outwards
    }
};

Hopeless hopeless(int positive, double psum, double klMax, double top, double m) {
    return {fabs(psum - 1.0) <= 0x1p-20 && klMax >= 0 && klMax <= 1024 && top - m < 0x1p500,
            positive, psum};
}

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
//   - when l - mV reaches square_limit, where the iteration runs away;
//     and when l - lo does, but with far (the maximizer's literal run)
//     only while H applies (its bound holds below it).  Beyond it the
//     derivative loses the entries that far below l: but the literal
//     iteration loses them too, and where they are of tiny p (an outlier
//     far below the rest) it still ends by its tolerance test;
//   - after max_passes passes, which bounds any slower run;
//   - when H applies and shows, after a run of midpoints, that no later
//     point meets the tolerance test.
// The safeguard keeps every point at or above mV.  None of the last four
// fires on a run that ends by its tolerance test within max_passes, so such
// runs return exactly the point of the plain iteration.
template <bool keep>
Newton newton(int size, const double *p, const double *V, double klMax, double mV, double lo,
              double *w, Hopeless H = {false, 0, 0.0}, bool far = false) {
    double l = mV + 0.1;
    Dual d = dual<keep, true>(size, p, V, klMax, l, w);
    int evaluations = 1;
    double before = l;  // the point of the previous pass
    double mark = l;    // the point at the last power of two of passes
    int halvings = 0;   // safeguard midpoints in a row
    for (int pass = 0; fabs(d.f) > tol; ++pass) {
        if (pass == max_passes || !(l - mV < square_limit) ||
            ((H.applies || !far) && !(l - lo < square_limit)))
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
            if (++halvings == halvings_before_test && H.applies && early_hand_over) {
                ++evaluations;
                const double lmin = nextafter(mV, INFINITY);
                H.applies = false;  // once: f(l_min) does not change
                if (dual<false, false>(size, p, V, klMax, lmin, nullptr).f < H.below(klMax))
                    break;
            }
        } else {
            halvings = 0;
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
    // A quotient below the normal doubles has lost bits, or all of them:
    // from its logarithm then, rounded up (an entry of positive p_i keeps a
    // positive weight, or the divergence would be infinite).
    for (int i = 0; i < size; ++i) {
        if (sel(i)) {
            Uq[i] = Uq[i] / sum;
            if (Uq[i] < DBL_MIN && p[i] > 0 && pmax < INFINITY)
                Uq[i] = quorvel::rescaled::from_log(log(p[i]) - (log(pmax) + log(sum)));
        }
    }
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

// How the literal zero-entry test ended.
enum class Literal { answered, interior, unsure };

// The zero-entry outcome as the formulas give it: where f < 0 at M0, the
// optimum puts 1 - exp(f) on entry j and keeps the shape of the weights at
// M0 on the rest.  With checked, unsure where the differences M0 - V_i
// overflow or vanish or the weights fall below the normal doubles; Uq is
// cleared where the answer is not given.
template <bool checked>
Literal literal_zero_entry(const Entries &S, int size, const double *p, const double *V,
                           double klMax, double *Uq, quorvel::MaxEVRun &run) {
    // The evaluation leaves the raw weights p_i / (M0 - V_i) in Uq.
    const Dual d = dual<true, false>(size, p, V, klMax, S.M0, Uq);
    ++run.evaluations;
    Literal out = Literal::unsure;
    if (!checked || (isfinite(d.f) && d.u > 0 && d.u < INFINITY)) {
        out = Literal::interior;
        if (d.f < 0) {
            const double rb = exp(d.f), scale = rb / d.u;
            out = !checked || (scale >= DBL_MIN && scale < INFINITY) ? Literal::answered
                                                                     : Literal::unsure;
            for (int i = 0; i < size; ++i) {
                if (p[i] > 0) {
                    Uq[i] = scale * Uq[i];
                    if (checked && !(Uq[i] >= DBL_MIN)) out = Literal::unsure;
                }
            }
            if (out == Literal::answered)
                Uq[S.j] = 1.0 - rb;
        }
    }
    if (out != Literal::answered)
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = 0.0;
    return out;
}

// The outcomes as the formulas give them, for a NaN budget or a NaN value of
// positive probability: no answer is sound there, and the formulas' own
// (NaN included) is kept.
void with_nan(const Entries &S, int size, const double *p, const double *V, double klMax,
              double *Uq, quorvel::MaxEVRun &run) {
    if (S.above() &&
        literal_zero_entry<false>(S, size, p, V, klMax, Uq, run) == Literal::answered)
        return;
    if ((S.top - S.m) < 1e-8) {  // flat by a NaN: the first positive entry takes all
        for (int i = 0; i < size; ++i) {
            if (p[i] > 0) {
                Uq[i] = 1.0;
                return;
            }
        }
    }
    const Newton r = newton<true>(size, p, V, klMax, S.top, S.m, Uq);
    run.evaluations += r.evaluations;
    for (int i = 0; i < size; ++i)
        if (p[i] > 0) Uq[i] = Uq[i] / r.u;
}

// Entries of the iteration copied together on the stack: up to this many.
constexpr int compact_room = 256;

// Newton's iteration from top, with Uq left holding the raw weights p_i /
// (l - V_i) of its last point.  An entry with p_i = 0 adds nothing to any of
// its sums, and each sum runs in index order, so the iteration over the
// entries with p_i != 0 alone, copied together, makes the same passes to the
// same bits without meeting the zeros (the bandit's empirical laws are
// mostly zeros where the support is fine); it runs so where there are zeros
// and the others fit in compact_room, and then the weights of its last
// point are made once, as its evaluation made them.
Newton newton_nonzero(const Entries &S, int size, const double *p, const double *V, double klMax,
                      double *Uq, Hopeless H) {
    if (S.nonzero == size || S.nonzero > compact_room)
        return newton<true>(size, p, V, klMax, S.top, S.m, Uq, H, true);
    struct {
        double p[compact_room], V[compact_room];
    } c;
    c.p[0] = c.V[0] = 0.0;  // written below in any case (S has a positive entry), unseen by GCC
    int k = 0;
    for (int i = 0; i < size; ++i) {  // every entry, at most compact_room of them copied
        if (p[i] != 0) {
            c.p[k] = p[i];
            c.V[k] = V[i];
            ++k;
        }
    }
    const Newton r = newton<false>(k, c.p, c.V, klMax, S.top, S.m, nullptr, H, true);
    if (r.converged)  // else the bracketing solver overwrites Uq
        for (int i = 0; i < size; ++i)
            if (p[i] > 0) Uq[i] = p[i] / (r.l - V[i]);
    return r;
}

// The interior outcome by Newton's iteration: its raw weights p_i / (l - V_i)
// of its last point, divided by their sum in index order.  False, with Uq
// to be overwritten, where the iteration does not end by its tolerance test
// or a weight falls below the normal doubles.
bool literal_interior(const Entries &S, int size, const double *p, const double *V, double klMax,
                      double *Uq, quorvel::MaxEVRun &run) {
    const Newton r = newton_nonzero(S, size, p, V, klMax, Uq,
                                    hopeless(S.positive, S.psum, klMax, S.top, S.m));
    run.evaluations += r.evaluations;
    if (!(r.converged && r.u > 0 && r.u < INFINITY))
        return false;
    bool sound = true;
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            Uq[i] = Uq[i] / r.u;
            if (!(Uq[i] >= DBL_MIN)) sound = false;
        }
    }
    return sound;
}

// Whether the interior answer of Newton's iteration is refused before its
// first pass: a positive p_i at most 2^-1025 p_j for an entry j of positive
// probability with V_j >= V_i gives i a normalised weight below the normal
// doubles at every point l >= V_j.  There t_j = fl(l - V_j) <= t_i =
// fl(l - V_i); the raw weight w_i = fl(p_i / t_i) is 0 or at most 2 p_i / t_i
// (rounding errs by at most 2^-1075, at most p_i / t_i unless that rounds to
// 0), and then w_j >= fl(p_j / t_i) >= (1 - 2^-53) p_j / t_i, as p_j / t_i
// >= 2^-50 is normal (or w_j overflows, and so does u).  u, a rounded sum of
// w_j and other terms that are not negative, is at least w_j, so w_i / u <=
// 2^-1024 / (1 - 2^-53) and its rounding is below DBL_MIN.  The pairs sought
// are those of a j with p_j >= pmax / 2 and an i with p_i 2^1026 <= pmax,
// the products by powers of 2 exact (or infinite); one pass finds the largest value
// of the first kind, a second any i of the second below it.
inline bool tiny(double pi, double pmax) { return pi * 0x1p1000 * 0x1p26 <= pmax; }

bool refused_by_tiny(const Entries &S, int size, const double *p, const double *V) {
    if (!tiny(S.pmin, S.pmax))
        return false;
    double big = -INFINITY;
    for (int i = 0; i < size; ++i)
        if (p[i] > 0 && p[i] * 2 >= S.pmax && V[i] > big) big = V[i];
    for (int i = 0; i < size; ++i)
        if (p[i] > 0 && tiny(p[i], S.pmax) && V[i] <= big) return true;
    return false;
}

// The answer of the rescaled equation, for finite values of positive
// probability that are not all equal, 0 <= klMax < inf: first the zero-entry
// test at x = (M0 - top) / s where test_zero says so, then the root.
void bracketed(const Entries &S, int size, const double *p, const double *V, double klMax,
               bool test_zero, double *Uq, quorvel::MaxEVRun &run) {
    using namespace quorvel::rescaled;
    run.bracketed = true;
    const Frame F = frame(size, p, V, S.top, S.m, S.pmax);
    Search R = {F, size, p, V, log(klMax), F.dbar, 0};
    if (test_zero) {
        const double x0 = (S.M0 * F.h - F.T) * F.is, z0 = log(x0);
        double K0 = divergence(R, z0, x0);
        // The mass moved, 1 - e^(K0 - klMax), is as exact as K0 - klMax:
        // K0 again about the weights' own mean offset at x0, where it keeps
        // its precision relative to itself, not to the centre it came in
        // with (the mean offset under p, which a tiny share far below sets).
        if (K0 < klMax && z0 < z_high && R.c != R.used) K0 = R.at(z0, x0).K;
        if (K0 < klMax) {
            const double rb = exp(K0 - klMax);
            weights(F, size, p, V, z0, R.c, rb, Uq);
            Uq[S.j] = -expm1(K0 - klMax);  // 1 - rb, which would cancel for a small budget
            run.evaluations += R.evaluations;
            return;
        }
    }
    if (!(klMax > 0)) {
        proportional(size, p, Uq);
    } else if (near_top(F, size, p, V, klMax, Uq)) {
        ++R.evaluations;  // its one pass over the arrays
    } else {
        // Halley's steps from the index's start, over the entries listed
        // where they are few, the tiny ones left out where they cannot count
        Listed listed;
        list(F, size, p, V, listed);
        R.listed = &listed;
        R.halley = true;
        const double z = R.root_in(-DBL_MAX, z_high, index_start(R, klMax, -DBL_MAX), true);
        weights(F, size, p, V, z, R.c, 1.0, Uq);
    }
    run.evaluations += R.evaluations;
}

// Flat values: every feasible q has the same expected value, p among them.
// With zero_entry, mass moves to entry j above them: the weights are p at
// every point, f = -klMax.
void flat_values(const Entries &S, int size, const double *p, double klMax, bool zero_entry,
                 double *Uq) {
    proportional(size, p, Uq);
    if (!zero_entry)
        return;
    const double rb = exp(-klMax);
    // a weight below the normal doubles from its logarithm, rounded up, so
    // that the divergence stays within the budget
    for (int i = 0; i < size; ++i) {
        if (p[i] > 0) {
            const double q = rb * Uq[i];
            Uq[i] = q >= DBL_MIN ? q : quorvel::rescaled::from_log(log(Uq[i]) - klMax);
        }
    }
    Uq[S.j] = -expm1(-klMax);
}

// The outcomes that the equation decides (flat, flat_zero_entry, interior):
// the formulas' own zero-entry answer first, then the flat values, Newton's
// iteration or the rescaled equation.
void by_the_equation(const Entries &S, Edge e, int size, const double *p, const double *V,
                     double klMax, double *Uq, quorvel::MaxEVRun &run) {
    // The literal iteration solves the equation of p itself: of its
    // proportions only where p sums to 1, to the rounding of the sum.
    const bool proper = fabs(S.psum - 1.0) <= 2 * size * DBL_EPSILON;
    bool test_zero = S.above();
    if (test_zero && proper) {
        const Literal z = literal_zero_entry<true>(S, size, p, V, klMax, Uq, run);
        if (z == Literal::answered)
            return;
        test_zero = z == Literal::unsure;
    }
    if (e != Edge::interior) {
        flat_values(S, size, p, klMax, e == Edge::flat_zero_entry && test_zero, Uq);
        return;
    }
    // Values spread by less than 1e-8 are too close for Newton's start point.
    if (proper && S.top - S.m >= 1e-8 && !(early_hand_over && refused_by_tiny(S, size, p, V)) &&
        literal_interior(S, size, p, V, klMax, Uq, run))
        return;
    bracketed(S, size, p, V, klMax, test_zero, Uq, run);
}

// The maximizer: the scan, then each outcome of its table.
quorvel::MaxEVRun maximize(int size, const double *p, const double *V, double klMax, double *Uq) {
    const Entries S = quorvel::scan::entries<quorvel::scan::MaximizerRules>(size, p, V, Uq);
    quorvel::MaxEVRun run = {0, false};
    switch (const Edge e = quorvel::scan::edge<quorvel::scan::MaximizerRules>(S, klMax)) {
    case Edge::nothing:
        break;
    case Edge::to_zero_entry:  // all the mass on the largest value
        Uq[S.j] = 1.0;
        break;
    case Edge::undefined:
        with_nan(S, size, p, V, klMax, Uq, run);
        break;
    case Edge::at_top:
        at_top(size, p, V, S.top, Uq);
        break;
    // No q meets a negative budget, and p is the nearest; where the values
    // or p are not all finite, every feasible q (which keeps all the
    // positive entries) has the same infinite or undefined expected value.
    case Edge::no_proportions:
    case Edge::infinite_both:
    case Edge::infinite_below:
    case Edge::infinite_above:
    case Edge::proportional:
        proportional(size, p, Uq);
        break;
    case Edge::flat:
    case Edge::flat_zero_entry:
    case Edge::interior:
        by_the_equation(S, e, size, p, V, klMax, Uq, run);
        break;
    }
    return run;
}

}  // namespace

double _reseqp(int size, const double *p, const double *V, double klMax, double mV) {
    using quorvel::crmath::exp;  // not the C runtime's (crmath_switch.hpp)
    using quorvel::crmath::expm1;
    using quorvel::crmath::log;
    // the values that the index's pass keeps
    const Entries S = quorvel::scan::entries<quorvel::scan::IndexRules>(size, p, V);
    const double lo = S.m, top = S.top, pmax = S.pmax;
    const bool numbers = klMax == klMax && !S.nan_value;
    // no positive entry, or none of a value below +inf: f is -inf or NaN
    // everywhere
    if (lo == INFINITY)
        return mV + 0.1;
    const Newton r = newton<false>(size, p, V, klMax, mV, lo, nullptr);
    if (r.converged || !numbers || !(isfinite(top) && isfinite(lo) && top > lo && pmax < INFINITY))
        return r.l;
    // The root of the rescaled equation, as a point above top and mV.
    using namespace quorvel::rescaled;
    const Frame F = frame(size, p, V, top, lo, pmax);
    double l = INFINITY;
    if (klMax > 0) {
        Search R = {F, size, p, V, log(klMax), F.dbar, 0};
        const double z = klMax == INFINITY ? -INFINITY : R.root(true);
        l = (F.T + F.s * exp(z)) / F.h;
        if (!(l > top)) l = nextafter(top, INFINITY);
    }
    return l > mV ? l : mV;
}

quorvel::MaxEVRun quorvel::maxEV_run(int size, const double *p, const double *V, double klMax,
                                     double *Uq) {
    return maximize(size, p, V, klMax, Uq);
}

void _maxEV(int size, const double *p, const double *V, double klMax, double *Uq) {
    maximize(size, p, V, klMax, Uq);
}
