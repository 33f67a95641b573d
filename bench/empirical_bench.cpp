// Times _klucbEmp per call: on rows read from a file (int n, p[n], V[n], d
// per row, cycled in their order) and on the hard inputs of maxev_bench.cpp
// beside two ordinary kinds of the same size.  Built and run by
// empirical_bench.py, once per build of the kernels.
//
// The hard-input kinds are those of bandit_problems.hpp: "ordinary" (most
// entries 0 at large n), "spread", "subnormal", and "dense" (the subnormal
// kind with its subnormal entries set to 0: as many entries of weight, so
// that the cost of the subnormal ones shows apart), and the hard classes
// of bandit_problems.hpp (kinds 4 to 8) beside "dense_ordinary" (kind 9,
// every entry positive), their yardstick where every entry is positive.
// Output, one line each:  rows <file> <ns per row>  or  <kind> <n> <ns per call>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "../kernels/quorvel.h"
#include "bandit_problems.hpp"

namespace {

using bench::Problem;

std::vector<Problem> load(const char *name) {
    std::vector<Problem> out;
    FILE *f = fopen(name, "rb");
    if (!f) return out;
    int n;
    while (fread(&n, sizeof n, 1, f) == 1 && n > 0) {  // ends at the end of the file
        Problem P;
        P.p.resize(n);
        P.V.resize(n);
        if (fread(P.p.data(), sizeof(double), n, f) != (size_t)n ||
            fread(P.V.data(), sizeof(double), n, f) != (size_t)n || fread(&P.d, sizeof P.d, 1, f) != 1)
            break;
        out.push_back(P);
    }
    fclose(f);
    return out;
}

volatile double sink;

// The best of five runs of calls calls, in ns per call.
double ns_per_call(const std::vector<Problem> &ps, long calls) {
    double best = INFINITY;
    for (int run = 0; run < 5; ++run) {  // ends after five runs
        const auto t0 = std::chrono::steady_clock::now();
        for (long k = 0; k < calls; ++k) {  // ends after calls calls
            const Problem &P = ps[k % ps.size()];
            sink = _klucbEmp((int)P.p.size(), P.p.data(), P.V.data(), P.d);
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = fmin(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const char *names[] = {"ordinary", "spread", "subnormal", "dense", "tiny_top", "far_below",
                           "top_heavy", "top_heavy_counts", "heavy_tiny", "dense_ordinary"};
    for (int a = 1; a < argc; ++a) {  // ends after the arguments
        if (strcmp(argv[a], "--rows") == 0 && a + 1 < argc) {
            const std::vector<Problem> ps = load(argv[++a]);
            if (!ps.empty()) printf("rows %s %.1f\n", argv[a], ns_per_call(ps, (long)ps.size()));
            continue;
        }
        const int n = atoi(argv[a]);
        const long calls = n >= 100000 ? 64 : n >= 1000 ? 2048 : 65536;
        for (int kind = 0; kind < 10; ++kind)  // ends after the ten kinds
            printf("%s %d %.1f\n", names[kind], n, ns_per_call(bench::problems(n, kind, 1000 + n), calls));
    }
    return 0;
}
