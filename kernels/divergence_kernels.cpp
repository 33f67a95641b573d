// The six KL divergences, exported.
#include "quorvel.h"
#include "divergence_formulas.hpp"

using namespace quorvel;

double _klBern(double p, double q) { return bern(p, q); }

// n last, so the result is n times _klBern bit for bit.
double _klBin(double p, double q, int n) { return bern(p, q) * static_cast<double>(n); }

double _klPoisson(double x, double y) { return poisson(x, y); }

double _klExp(double x, double y) { return expo(x, y); }

// a last, so the result is a times _klExp bit for bit.
double _klGamma(double x, double y, double a) { return gamma_div(x, y, a); }

double _klGauss(double x, double y, double sig2) { return gauss(x, y, sig2); }
