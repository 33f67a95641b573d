// Times _maxEV (and _klucbEmp where built in) per call on bandit-like
// inputs and on the hard ones, for the sizes given on the command line.
// Built and run by maxev_bench.py, once per build of the kernels.
//
// Inputs, cycled over 64 problems so that no search repeats often enough to
// be learnt: an arm's empirical distribution over n support values in [0, 1]
// after N pulls (N log-uniform in 1..1000, so that many arms have few pulls
// and many entries are 0; a quarter of the arms draw only the lowest or only
// the highest value), with the budget log(t) / N, t log-uniform in N..1e5.
// "spread" multiplies the values by 1e200; "subnormal" sets half of the
// entries of p to subnormal sizes; "tiny top" gives the largest value a
// probability of 1e-300 to 2e-300 (the rest of p keeping its shape, the sum
// 1), so that for most budgets the root lies within an ulp of that value.
// Output: one line per case and size,
//   case n ns_per_maxEV ns_per_index
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "../kernels/quorvel.h"

namespace {

struct Problem {
    std::vector<double> p, V;
    double d;
};

std::vector<Problem> problems(int n, int kind, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<Problem> out(64);
    for (Problem &P : out) {  // ends after the 64 problems
        P.p.assign(n, 0.0);
        P.V.resize(n);
        for (int i = 0; i < n; ++i) P.V[i] = n > 1 ? double(i) / (n - 1) : 0.5;
        const int N = (int)exp(U(rng) * log(1000.0)) + 1;
        const double r = U(rng);
        std::vector<double> w(n);
        for (double &x : w) x = -log(1.0 - U(rng));
        std::discrete_distribution<int> draw(w.begin(), w.end());
        for (int k = 0; k < N; ++k)  // ends after the N pulls
            P.p[r < 0.125 ? 0 : r < 0.25 ? n - 1 : draw(rng)] += 1.0;
        for (double &x : P.p) x /= N;
        P.d = log(exp(U(rng) * (log(1e5) - log(N)) + log(N))) / N;
        if (kind == 1)
            for (double &v : P.V) v *= 1e200;
        if (kind == 2) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) {
                if (i % 2) P.p[i] = (1.0 + U(rng)) * 1e-320;
                else P.p[i] = 1.0 + U(rng);
                s += i % 2 ? 0.0 : P.p[i];
            }
            for (int i = 0; i < n; i += 2) P.p[i] /= s;
        }
        if (kind == 3 && n > 1) {
            double s = 0.0;
            for (int i = 0; i < n - 1; ++i) s += P.p[i];
            if (s == 0) P.p[0] = s = 1.0;  // all the pulls drew the top value
            for (int i = 0; i < n - 1; ++i) P.p[i] /= s;
            P.p[n - 1] = (1.0 + U(rng)) * 1e-300;
        }
    }
    return out;
}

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
    const char *names[] = {"ordinary", "spread", "subnormal", "tiny_top"};
    for (int a = 1; a < argc; ++a) {  // ends after the sizes given
        const int n = atoi(argv[a]);
        std::vector<double> Uq(n);
        const long calls = n >= 100000 ? 64 : n >= 1000 ? 2048 : 65536;
        for (int kind = 0; kind < 4; ++kind) {  // the cases named above
            const std::vector<Problem> ps = problems(n, kind, 1000 + n);
            const double tm = ns_per_call(ps, calls, [&](const Problem &P) {
                _maxEV(n, P.p.data(), P.V.data(), P.d, Uq.data());
                sink = Uq[0];
            });
#ifdef WITH_INDEX
            const double ti = ns_per_call(ps, calls, [&](const Problem &P) {
                sink = _klucbEmp(n, P.p.data(), P.V.data(), P.d);
            });
#else
            const double ti = NAN;
#endif
            printf("%s %d %.1f %.1f\n", names[kind], n, tm, ti);
        }
    }
    return 0;
}
