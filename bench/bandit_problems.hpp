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
// budgets the dual's root lies within an ulp of that value.  The hard
// classes of the maximizer and the index: 5 all the mass on the top value
// and 2^-70 on every other; 6 a top share of 0.99 to 0.9999 (the rest in
// the shape of kind 0) with budgets of 10 to 30; 7 a top share of 1 - 1e-6
// as counts (p times 1000, not summing to 1) at the drawn budget; 8 one
// heavy entry, at a random value, and the rest of shares 2^-62 to 2^-200;
// 9 ordinary but dense: every entry positive (p the normalised weights
// that kind 0 draws its pulls from), the yardstick of the classes whose
// entries are all positive.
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
        if (kind == 5 && n > 1) {
            for (int i = 0; i < n - 1; ++i) P.p[i] = 0x1p-70;
            P.p[n - 1] = 1.0;
        }
        if ((kind == 6 || kind == 7) && n > 1) {
            double s = 0.0;
            for (int i = 0; i < n - 1; ++i) s += P.p[i];
            if (s == 0) P.p[0] = s = 1.0;
            const double top = kind == 6 ? 1.0 - pow(10.0, -2.0 - 2.0 * U(rng)) : 1.0 - 1e-6;
            for (int i = 0; i < n - 1; ++i) P.p[i] *= (1.0 - top) / s;
            P.p[n - 1] = top;
            if (kind == 6) P.d = 10.0 + 20.0 * U(rng);
            if (kind == 7)
                for (double &x : P.p) x *= 1000.0;
        }
        if (kind == 8 && n > 1) {
            for (int i = 0; i < n; ++i) P.p[i] = ldexp(1.0 + U(rng), -62 - (int)(138 * U(rng)));
            P.p[(int)(U(rng) * n) % n] = 1.0;
        }
        if (kind == 9) {
            double s = 0.0;
            for (double x : w) s += x;
            for (int i = 0; i < n; ++i) P.p[i] = w[i] / s;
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
