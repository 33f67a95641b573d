// The bandit-like problems of the kernel benchmarks, 64 of each kind, so
// that a run cycles over them and no search repeats often enough to be
// learnt: an arm's empirical distribution over n support values in [0, 1]
// after N pulls (N log-uniform in 1..1000, so that many arms have few pulls
// and many entries are 0; a quarter of the arms draw only the lowest or
// only the highest value), with the budget log(t) / N, t log-uniform in
// N..1e5.  Kinds: 0 ordinary, 1 the values times 1e200, 2 half of p at
// subnormal sizes (the other half normal), 3 kind 2 with the subnormal
// entries set to 0, 4 the largest value with a probability of 1e-300 to
// 2e-300 (the rest of p keeping its shape, the sum 1), so that for most
// budgets the dual's root lies within an ulp of that value.
#ifndef QUORVEL_BANDIT_PROBLEMS_HPP
#define QUORVEL_BANDIT_PROBLEMS_HPP

#include <math.h>

#include <random>
#include <vector>

namespace bench {

struct Problem {
    std::vector<double> p, V;
    double d;
};

inline std::vector<Problem> problems(int n, int kind, unsigned seed) {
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
        if (kind == 2 || kind == 3) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) {
                const double t = U(rng);
                if (i % 2) P.p[i] = kind == 2 ? (1.0 + t) * 1e-320 : 0.0;
                else P.p[i] = 1.0 + t;
                s += i % 2 ? 0.0 : P.p[i];
            }
            for (int i = 0; i < n; i += 2) P.p[i] /= s;
        }
        if (kind == 4 && n > 1) {
            double s = 0.0;
            for (int i = 0; i < n - 1; ++i) s += P.p[i];
            if (s == 0) P.p[0] = s = 1.0;  // all the pulls drew the top value
            for (int i = 0; i < n - 1; ++i) P.p[i] /= s;
            P.p[n - 1] = (1.0 + U(rng)) * 1e-300;
        }
    }
    return out;
}

}  // namespace bench

#endif
