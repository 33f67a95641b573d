// The KL-LCB lower confidence indexes: the smallest mean q <= x whose
// divergence from x is at most d.
//
// Each bisection one is the upper search mirrored (Mirrored in
// certified.hpp has the argument), found with a few evaluations and the bits
// of the plain bisection.  The brackets, with where each end comes from, are
// in brackets.hpp.
#include "quorvel.h"
#include "brackets.hpp"
#include "certified.hpp"

using namespace quorvel;

double _kllcbGauss(double x, double d, double sig2) { return bracket::gauss_lower(x, d, sig2); }

double _kllcbPoisson(double x, double d, double precision) {
    return certified<LowerPoisson>(x, d, precision);
}

double _kllcbBern(double x, double d, double precision) {
    return certified<LowerBern>(x, d, precision);
}

double _kllcbExp(double x, double d, double precision) {
    return certified<LowerExp>(x, d, precision);
}

// Shape 1: the Gamma divergence is the exponential one times 1.0, exactly, so
// the same search serves both and the index equals _kllcbExp bit for bit.
double _kllcbGamma(double x, double d, double precision) { return _kllcbExp(x, d, precision); }
