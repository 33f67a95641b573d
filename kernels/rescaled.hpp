// The bracketing solver of the dual equation in its rescaled frame, shared by
// the maximizer (maxev.cpp) and the empirical index (empirical.cpp).  Not
// exported.
#ifndef QUORVEL_RESCALED_HPP
#define QUORVEL_RESCALED_HPP

#include <math.h>

namespace quorvel {
namespace rescaled {

// The positive entries in the frame of the rescaled equation.
struct Frame {
    double top, h, s;  // d_i = (top h - V_i h) / s: s the mean offset, h a power of 2
    double pmax;       // p_i / pmax in (0, 1] are the weights used
    double P, logP;    // their sum and its logarithm
    double dbar;       // the mean of d_i under p / P
};

inline double offset(const Frame &F, double v) { return (F.top * F.h - v * F.h) / F.s; }

// The weight p_i / pmax that entry i takes in the frame: 0 for the entries
// that are not positive and for those below pmax by more than the doubles
// reach, which the frame leaves out.
inline double share(const Frame &F, double p) { return p > 0 ? p / F.pmax : 0.0; }

// log(1 + e^a) without overflow.
inline double softplus(double a) { return a > 0 ? a + log1p(exp(-a)) : log1p(exp(a)); }

// (log(1 + u) - u) / u^2 for u > -1, by its series where the difference cancels.
inline double psi(double u) {
    if (fabs(u) < 0.01)
        return ((((((((1.0 / 9) * u - 1.0 / 8) * u + 1.0 / 7) * u - 1.0 / 6) * u + 1.0 / 5) * u -
                   1.0 / 4) * u + 1.0 / 3) * u - 1.0 / 2);
    return (log1p(u) - u) / (u * u);
}


// The frame of the positive entries: false where their values are not all
// finite or are all equal.
bool frame(int size, const double *p, const double *V, Frame &F);

// log K, the divergence from p / P of the weights at x = exp(z).
double log_divergence(const Frame &F, int size, const double *p, const double *V, double z);

// The root z of K(exp(z)) = klMax for 0 < klMax < inf; evaluations counts
// the passes over the arrays.
double root(const Frame &F, int size, const double *p, const double *V, double klMax,
            int &evaluations);

}  // namespace rescaled
}  // namespace quorvel

#endif
