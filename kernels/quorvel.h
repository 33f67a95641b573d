/* quorvel kernels: KL divergences, KL-UCB indexes and KL-constrained
 * maximization over IEEE 754 doubles.
 *
 * Usable from C and C++.  From C and C++ programs link libquorvel.so
 * (pkg-config quorvel, or find_package(quorvel) and quorvel::quorvel in
 * CMake); the Python extension module exports the same symbols but takes
 * interpreter symbols from its host, so it loads only inside a Python process.
 *
 * Every function here is a plain C-ABI symbol exported under its own name,
 * keeps no state, allocates nothing and may run on any number of threads at
 * once.  Kernels never report errors: every input yields a number, and inputs
 * outside a family's domain give what the formulas make of them.  Results are
 * the same bits in every build, on every processor and with every C runtime:
 * the kernels' logarithms and exponentials are their own, correctly rounded;
 * comparisons are ordered, so a NaN fails every test it takes part in.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stddef.h>

#if defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A divergence of two means: reference first, candidate second.  _klBern,
 * _klPoisson and _klExp have this type; any function of it may be handed to
 * _klucb, which calls it on the caller's thread and uses only its result. */
typedef double (*quorvel_div)(double, double);

/* KL divergences (relative entropies) from the member of mean x (or
 * probability p) of a family to the member of mean y (or q).
 *
 * Bernoulli and binomial clamp both probabilities into [1e-15, 1 - 1e-15]
 * (NaN and +inf to 1 - 1e-15, -inf to 1e-15), so they are finite for every
 * input: 0 for equal clamped probabilities, a little above 34.5 at most.
 * Poisson, exponential and Gamma raise means at or below 1e-15, and NaN, to
 * 1e-15; +inf passes, and the result is then infinite or NaN.  The Gaussian
 * divergence clamps nothing: NaN propagates, sig2 = 0 gives +inf for x != y
 * and NaN for x == y.  n and a are not validated (0 gives 0, a negative one a
 * result of the other sign). */
QUORVEL_API double _klBern(double p, double q);
QUORVEL_API double _klBin(double p, double q, int n);      /* n * _klBern(p, q) */
QUORVEL_API double _klPoisson(double x, double y);          /* x log(x/y) + (y - x) */
QUORVEL_API double _klExp(double x, double y);              /* (x/y - 1) - log(x/y) */
QUORVEL_API double _klGamma(double x, double y, double a);  /* a * _klExp(x, y) */
QUORVEL_API double _klGauss(double x, double y, double sig2); /* (x-y)^2 / (2 sig2) */

/* Bisection: the largest q in [l, u] with div(x, q) <= d, as the midpoint of a
 * bracket no wider than precision, for a div that does not decrease on the
 * bracket.  The result lies within precision/2 (and half an ulp) of that q.
 * Ends for every input: it also stops, and returns the midpoint, when a
 * midpoint equals one of the ends (no further halving possible), so precision
 * 0, a negative precision and infinite ends cannot make it spin.  At most
 * about 2100 calls of div (2098 for a bracket from 0 to the largest double).
 * l > u, a NaN end or a NaN precision: no call of div, the result is the
 * midpoint of the ends as given.  A NaN d or a div that returns NaN moves the
 * lower end every time. */
QUORVEL_API double _klucb(double x, double d, quorvel_div div,
                          double l, double u, double precision);

/* KL-UCB indexes: the largest mean q >= x whose divergence from x is at most
 * d, to within precision/2.  Domains: x in [0, 1] for Bernoulli, x >= 0 for
 * Poisson, x > 0 for exponential and Gamma; d >= 0.  d = 0 gives x exactly,
 * without evaluating a divergence; a NaN x gives NaN.  Bernoulli caps its
 * bracket at 1, so its result never exceeds 1 for x <= 1.  precision is an
 * absolute width; a positive one of at least 2^-52 times the bracket's upper
 * end gives exactly the plain bisection's result, and every precision ends.
 * For x >= 0 the result is +inf only where no finite double is the index
 * (d = +inf among them), also where the bracket's formulas would overflow. */
QUORVEL_API double _klucbGauss(double x, double d, double sig2);   /* x + sqrt(2 sig2 d) */
QUORVEL_API double _klucbPoisson(double x, double d, double precision);
QUORVEL_API double _klucbBern(double x, double d, double precision);
QUORVEL_API double _klucbExp(double x, double d, double precision);
QUORVEL_API double _klucbGamma(double x, double d, double precision); /* shape 1 */

/* KL-LCB lower confidence indexes: the smallest mean q <= x whose divergence
 * from x is at most d, by the same bisection (mirrored) over brackets that
 * enclose the root, with the same termination guarantee.  Not exported by the
 * Python extension module; the ufunc module and the C library carry them. */
QUORVEL_API double _kllcbGauss(double x, double d, double sig2);   /* x - sqrt(2 sig2 d) */
QUORVEL_API double _kllcbPoisson(double x, double d, double precision);
QUORVEL_API double _kllcbBern(double x, double d, double precision);
QUORVEL_API double _kllcbExp(double x, double d, double precision);
QUORVEL_API double _kllcbGamma(double x, double d, double precision); /* shape 1 */

/* The indexes over arrays: for i = 0 .. n-1,
 *   out[i * out_step] = _klucbBern(x[i * x_step], d[i * d_step],
 *                                  precision[i * precision_step])
 * and alike for each index above, bit for bit the one-input kernel's double.
 * The third argument is the one-input kernel's (sig2 for the Gaussian
 * indexes).  Steps count doubles, not bytes: 1 for a contiguous array, 0 for
 * one value shared by every element, negative to walk backwards.  The
 * searches run several inputs at a time in the lanes of the processor's
 * vectors (_lanes).  Every input is read before a later input's result is
 * stored, so out may be one of the inputs, at the same step.  n <= 0 reads
 * and writes nothing.  Not in the Python extension module; the ufunc module
 * and the C library carry them. */
QUORVEL_API void _klucbGauss_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                  const double *d, ptrdiff_t d_step, const double *sig2,
                                  ptrdiff_t sig2_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _klucbPoisson_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                    const double *d, ptrdiff_t d_step, const double *precision,
                                    ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _klucbBern_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                 const double *d, ptrdiff_t d_step, const double *precision,
                                 ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _klucbExp_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                const double *d, ptrdiff_t d_step, const double *precision,
                                ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _klucbGamma_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                  const double *d, ptrdiff_t d_step, const double *precision,
                                  ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _kllcbGauss_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                  const double *d, ptrdiff_t d_step, const double *sig2,
                                  ptrdiff_t sig2_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _kllcbPoisson_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                    const double *d, ptrdiff_t d_step, const double *precision,
                                    ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _kllcbBern_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                 const double *d, ptrdiff_t d_step, const double *precision,
                                 ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _kllcbExp_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                const double *d, ptrdiff_t d_step, const double *precision,
                                ptrdiff_t precision_step, double *out, ptrdiff_t out_step);
QUORVEL_API void _kllcbGamma_many(ptrdiff_t n, const double *x, ptrdiff_t x_step,
                                  const double *d, ptrdiff_t d_step, const double *precision,
                                  ptrdiff_t precision_step, double *out, ptrdiff_t out_step);

/* The lanes of the indexes over arrays: the widest vectors the processor runs
 * ("avx512", eight doubles; "avx2", four; "sse2" or "neon", two; "generic" or
 * "portable" where the build knows no vector instructions), or the narrower
 * form that `wanted` names where the processor runs it, for comparing
 * timings; a name that it does not run, "" among them, gives the widest.
 * NULL keeps the form in use, which the first call over arrays chooses from
 * the environment variable QUORVEL_LANES where none was chosen before.  Every
 * form gives the same bits.  Returns the name of the form in use from then
 * on; may be called from any thread at any time. */
QUORVEL_API const char *_lanes(const char *wanted);

/* Newton solver of the dual equation of the KL-constrained maximization,
 *   f(l) = (log(sum p_i / (l - V_i)) - klMax) + sum p_i log(l - V_i) = 0
 * over the entries with p_i > 0, from mV + 0.1, a step that lands below mV
 * replaced by a midpoint towards mV.  Where the iteration ends by its
 * tolerance, the point l >= mV with |f(l)| <= 1e-4 at which it ends.  Where
 * it ends otherwise (f NaN, a pass that makes no progress or cycles, 100
 * passes, or l - V_i beyond 2^512) and klMax is a number, the values of
 * positive probability are finite and not all equal and every p_i is
 * finite: the root of the same equation for p normalised over its positive
 * entries, found in a rescaled frame and rounded to a double; for klMax > 0
 * a point above every such value (at least the next double above the
 * largest), raised to mV if below it, and for klMax <= 0, where that
 * equation has no finite root, +inf.  Elsewhere the iteration's last point.
 * Expects mV at least every V_i with p_i > 0; without a positive entry
 * (size < 1 included) it returns mV + 0.1 at once.  Reads size entries of p
 * and V, writes nothing; NaN in klMax or mV gives what the formulas make of
 * it. */
QUORVEL_API double _reseqp(int size, const double *p, const double *V,
                           double klMax, double mV);

/* The distribution Uq maximizing sum Uq_i V_i subject to
 * sum p_i log(p_i / Uq_i) <= klMax, over size entries: the weights
 * p_i / (l - V_i) normalised at the root l of the dual equation above, or,
 * where an entry of zero probability holds a value larger than every value
 * of positive probability, part of the mass on that entry.  The budget is met
 * to within the dual tolerance 1e-4.
 * Reads size entries of p and V and writes size entries of Uq, which the
 * caller allocates and owns; Uq must not overlap p or V.  Entries with
 * p_i <= 0 (or NaN) take part as entries of zero probability.  size < 1
 * reads and writes nothing.  A NaN budget or value gives what the formulas
 * make of it. */
QUORVEL_API void _maxEV(int size, const double *p, const double *V,
                        double klMax, double *Uq);

/* The empirical KL-UCB index: the optimal value of the maximization above,
 *   max sum q_i V_i  subject to  sum p_i log(p_i / q_i) <= d,
 * with p normalised over its positive entries (so counts serve as well as
 * probabilities), solved to rounding: within a few units of rounding of the
 * spread of the values, at every budget.  Edge behaviour as _maxEV's answer:
 * values of positive probability all equal give that value (or, with an
 * entry of zero probability above them and d > 0, top + (M0 - top)(1 - e^-d));
 * d <= 0 gives the mean of V under p; d = inf the largest value of any
 * entry; no positive entry the largest value (NaN for d = NaN or -inf);
 * a NaN d or a NaN value of positive probability gives NaN, infinite values
 * give the infinite (or NaN) expectation that every feasible q has.  Entries
 * with p_i <= 0 (or NaN) take part as entries of zero probability; NaN values
 * of those are ignored.  Reads size entries of p and V; size < 1 gives NaN.
 * Not in the Python extension module; the ufunc module and the C library
 * carry it. */
QUORVEL_API double _klucbEmp(int size, const double *p, const double *V, double d);

#ifdef __cplusplus
}
#endif

#endif
