// The bisection solver and the five KL-UCB indexes, exported.
#include "quorvel.h"
#include "bisect.hpp"
#include "brackets.hpp"
#include "certified.hpp"
#include "divergence_formulas.hpp"

using namespace quorvel;

// Over a caller's divergence the plain bisection: nothing is known of that
// divergence's rounding error, so no decision can be certified.
double _klucb(double x, double d, quorvel_div div, double l, double u, double precision) {
    return bisect(x, d, div, l, u, precision);
}

double _klucbGauss(double x, double d, double sig2) { return bracket::gauss_upper(x, d, sig2); }

// Each index returns the plain bisection's double over its bracket
// (brackets.hpp), found with a few evaluations (certified.hpp).
double _klucbPoisson(double x, double d, double precision) {
    return certified<PoissonFamily>(x, d, precision);
}

double _klucbBern(double x, double d, double precision) {
    return certified<BernFamily>(x, d, precision);
}

double _klucbExp(double x, double d, double precision) {
    return certified<ExpFamily>(x, d, precision);
}

// The Gamma index at shape 1.  Its divergence, a * ((r - 1) - log r) with
// r = x/q, is the exponential one times the shape; at shape 1 the product is
// exact, so the exponential bracket encloses the root for every x > 0, d >= 0,
// and the index equals _klucbExp bit for bit (the same search serves both).
double _klucbGamma(double x, double d, double precision) {
    return certified<ExpFamily>(x, d, precision);
}
