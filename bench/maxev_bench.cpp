// Times _maxEV (and _klucbEmp where built in) per call on bandit-like
// inputs and on the hard ones, for the sizes given on the command line.
// Built and run by maxev_bench.py, once per build of the kernels.
//
// Inputs: the problems of bandit_problems.hpp, cycled: "ordinary" (its kind
// 0), "spread" (1: the values times 1e200), "subnormal" (2: half of p at
// subnormal sizes), "dense" (3: the subnormal ones set to 0, so as many
// normal entries as the subnormal input has) and "tiny top" (4: the largest
// value of probability 1e-300 to 2e-300), the hard classes 5 to 8 of
// bandit_problems.hpp, and kind 9, "dense_ordinary", every entry positive.
// Output: one line per case and size,
//   case n ns_per_maxEV ns_per_index evaluations_per_maxEV bracketed_share
// (the last three NaN in the before build).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "../kernels/quorvel.h"
#include "bandit_problems.hpp"
#ifdef WITH_INDEX
#include "../kernels/maxev.hpp"
#endif

namespace {

using bench::Problem;

template <class F>
double ns_per_call(const std::vector<Problem> &ps, long calls, F f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long k = 0; k < calls; ++k)  // ends after calls calls
        f(ps[k & 63]);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

volatile double sink;

}  // namespace

int main(int argc, char **argv) {
    const char *names[] = {"ordinary", "spread", "subnormal", "dense", "tiny_top",
                           "far_below", "top_heavy", "top_heavy_counts", "heavy_tiny",
                           "dense_ordinary"};
    for (int a = 1; a < argc; ++a) {  // ends after the sizes given
        const int n = atoi(argv[a]);
        std::vector<double> Uq(n);
        const long calls = n >= 100000 ? 64 : n >= 1000 ? 2048 : 65536;
        const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        for (int c = 0; c < 10; ++c) {  // the cases named above
            const std::vector<Problem> ps = bench::problems(n, kinds[c], 1000 + n);
            const double tm = ns_per_call(ps, calls, [&](const Problem &P) {
                _maxEV(n, P.p.data(), P.V.data(), P.d, Uq.data());
                sink = Uq[0];
            });
#ifdef WITH_INDEX
            const double ti = ns_per_call(ps, calls, [&](const Problem &P) {
                sink = _klucbEmp(n, P.p.data(), P.V.data(), P.d);
            });
            // the dual evaluations per call, and the share that the
            // bracketing solver answered (untimed)
            double evaluations = 0.0, bracketed = 0.0;
            for (const Problem &P : ps) {  // ends after the 64 problems
                const quorvel::MaxEVRun r = quorvel::maxEV_run(n, P.p.data(), P.V.data(), P.d, Uq.data());
                evaluations += r.evaluations / 64.0;
                bracketed += r.bracketed / 64.0;
            }
#else
            const double ti = NAN, evaluations = NAN, bracketed = NAN;
#endif
            printf("%s %d %.1f %.1f %.2f %.3f\n", names[c], n, tm, ti, evaluations, bracketed);
        }
    }
    return 0;
}
