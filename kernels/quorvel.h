/* quorvel kernels: KL divergences, KL-UCB indexes and KL-constrained
 * maximization over IEEE 754 doubles.
 *
 * Every function here is a plain C-ABI symbol exported under its own name,
 * keeps no state, allocates nothing and may run on any number of threads at
 * once.  Kernels never report errors: every input yields a number, and inputs
 * outside a family's domain give what the formulas make of them.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#if defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A divergence of two means: reference first, candidate second. */
typedef double (*quorvel_div)(double, double);

/* KL divergences.  Bernoulli and binomial clamp both probabilities into
 * [1e-15, 1 - 1e-15], so they are finite for every input, NaN included.
 * Poisson, exponential and Gamma raise means at or below 1e-15 (and NaN) to
 * 1e-15.  The Gaussian divergence clamps nothing. */
QUORVEL_API double _klBern(double p, double q);
QUORVEL_API double _klBin(double p, double q, int n);      /* n * _klBern(p, q) */
QUORVEL_API double _klPoisson(double x, double y);
QUORVEL_API double _klExp(double x, double y);
QUORVEL_API double _klGamma(double x, double y, double a);  /* a * _klExp(x, y) */
QUORVEL_API double _klGauss(double x, double y, double sig2);

/* Bisection: the largest q in [l, u] with div(x, q) <= d, as the midpoint of a
 * bracket no wider than precision.  Ends for every input: it also stops, and
 * returns the midpoint, when a midpoint equals one of the ends (no further
 * halving possible), so precision 0, a negative precision and infinite ends
 * cannot make it spin.  At most about 2100 calls of div (2098 for a bracket
 * from 0 to the largest double). */
QUORVEL_API double _klucb(double x, double d, quorvel_div div,
                          double l, double u, double precision);

/* KL-UCB indexes: the largest mean q >= x whose divergence from x is at most d. */
QUORVEL_API double _klucbGauss(double x, double d, double sig2);   /* closed form */
QUORVEL_API double _klucbPoisson(double x, double d, double precision);
QUORVEL_API double _klucbBern(double x, double d, double precision);
QUORVEL_API double _klucbExp(double x, double d, double precision);
QUORVEL_API double _klucbGamma(double x, double d, double precision); /* shape 1 */

/* KL-LCB lower confidence indexes: the smallest mean q <= x whose divergence
 * from x is at most d, by the same bisection (mirrored) over brackets that
 * enclose the root.  Not exported by the Python extension module; the
 * ufunc module and the C library carry them. */
QUORVEL_API double _kllcbGauss(double x, double d, double sig2);   /* x - sqrt(2 sig2 d) */
QUORVEL_API double _kllcbPoisson(double x, double d, double precision);
QUORVEL_API double _kllcbBern(double x, double d, double precision);
QUORVEL_API double _kllcbExp(double x, double d, double precision);
QUORVEL_API double _kllcbGamma(double x, double d, double precision); /* shape 1 */

/* Newton solver of the dual equation of the KL-constrained maximization:
 * a point l >= mV with |f(l)| <= 1e-4, or the last point when the iteration
 * can make no further progress.  Reads size entries of p and V. */
QUORVEL_API double _reseqp(int size, const double *p, const double *V,
                           double klMax, double mV);

/* The distribution Uq maximizing sum Uq_i V_i subject to KL(p, Uq) <= klMax.
 * Uq (size doubles, owned by the caller) must not overlap p or V. */
QUORVEL_API void _maxEV(int size, const double *p, const double *V,
                        double klMax, double *Uq);

#ifdef __cplusplus
}
#endif

#endif
