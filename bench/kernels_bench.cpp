// The kernels alone, without the interpreter: one divergence evaluation, each
// index kernel, the generic solver over a function pointer, and maxEV by size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../kernels/certified.hpp"
#include "../kernels/quorvel.h"

using quorvel::BernFamily;
using quorvel::ExpFamily;
using quorvel::PoissonFamily;
using quorvel::Tally;

namespace {

// Inputs cycle through a table so that no call sees constants and no branch
// predictor learns a fixed sequence of decisions.
struct Table {
    double x[1024], y[1024];
    Table(double xlo, double xhi, double ylo, double yhi, unsigned seed) {
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<double> ux(xlo, xhi), uy(ylo, yhi);
        for (int i = 0; i < 1024; ++i) x[i] = ux(g), y[i] = uy(g);
    }
};

// One divergence evaluation, each waiting for the previous result as the
// steps of a bisection do (r * 0.0 cannot be folded away under IEEE rules).
template <class F>
void divergence(benchmark::State &state, F f, double lo, double hi) {
    Table t(lo, hi, lo, hi, 1);
    double r = 0.0;
    unsigned i = 0;
    for (auto _ : state) {
        r = f(t.x[i & 1023], t.y[i & 1023] + r * 0.0);
        ++i;
    }
    benchmark::DoNotOptimize(r);
}

// The same evaluations independent of each other: the throughput bound.
template <class F>
void divergence_throughput(benchmark::State &state, F f, double lo, double hi) {
    Table t(lo, hi, lo, hi, 1);
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(t.x[i & 1023], t.y[i & 1023]));
        ++i;
    }
}

double klBin10(double p, double q) { return _klBin(p, q, 10); }
double klGamma1(double x, double y) { return _klGamma(x, y, 1.0); }
double klGauss1(double x, double y) { return _klGauss(x, y, 0.25); }

void klBern(benchmark::State &s) { divergence(s, _klBern, 0.01, 0.99); }
void klBin(benchmark::State &s) { divergence(s, klBin10, 0.01, 0.99); }
void klPoisson(benchmark::State &s) { divergence(s, _klPoisson, 0.1, 10.0); }
void klExp(benchmark::State &s) { divergence(s, _klExp, 0.1, 10.0); }
void klGamma(benchmark::State &s) { divergence(s, klGamma1, 0.1, 10.0); }
void klGauss(benchmark::State &s) { divergence(s, klGauss1, 0.1, 10.0); }
void klBern_throughput(benchmark::State &s) { divergence_throughput(s, _klBern, 0.01, 0.99); }
void klPoisson_throughput(benchmark::State &s) { divergence_throughput(s, _klPoisson, 0.1, 10.0); }
void klExp_throughput(benchmark::State &s) { divergence_throughput(s, _klExp, 0.1, 10.0); }

// Bandit-like inputs, as a policy calls the indexes: x uniform in [0, 1]
// (Bernoulli) or exponential with mean 5 (the others), d = log(t) / n with t
// up to 1e5 and n up to 1e4, 1000 pairs cycled.
struct Bandit {
    double x[1000], d[1000];
    Bandit(bool prob, unsigned seed) {
        std::mt19937_64 g(seed);
        std::uniform_real_distribution<double> u01(0.0, 1.0);
        std::exponential_distribution<double> e5(0.2);
        std::uniform_int_distribution<int> t(1, 100000), n(1, 10000);
        for (int i = 0; i < 1000; ++i) {
            x[i] = prob ? u01(g) : e5(g);
            d[i] = std::log(static_cast<double>(t(g))) / n(g);
        }
    }
};
const Bandit bern_bandit(true, 5), mean_bandit(false, 6);

// The figures of the searches themselves, counted by the internal variants
// that report what they used: divergence evaluations, steps of the root
// iteration, and the share of searches that ran the plain bisection.
template <class F>
void tally(benchmark::State &state, const Bandit &t) {
    Tally sum;
    long plain_runs = 0, failed = 0;
    for (int j = 0; j < 1000; ++j) {
        Tally one;
        quorvel::certified<F>(t.x[j], t.d[j], 1e-6, one);
        sum.evaluations += one.evaluations, sum.steps += one.steps;
        plain_runs += one.plain, failed += one.failed;
    }
    state.counters["evaluations"] = sum.evaluations / 1000.0;
    state.counters["steps"] = sum.steps / 1000.0;
    state.counters["plain"] = plain_runs / 1000.0;
    state.counters["failed"] = failed / 1000.0;
}

template <class F>
void plain_tally(benchmark::State &state, const Bandit &t) {
    long evaluations = 0;
    for (int j = 0; j < 1000; ++j) quorvel::plain<F>(t.x[j], t.d[j], 1e-6, evaluations);
    state.counters["evaluations"] = evaluations / 1000.0;
}

// The exported index kernel over the bandit table at precision 1e-6.
template <class F>
void index(benchmark::State &state, double (*k)(double, double, double), const Bandit &t) {
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k(t.x[i], t.d[i], 1e-6));
        i = i == 999 ? 0 : i + 1;
    }
    tally<F>(state, t);
}

// The plain bisection over the same brackets and inputs: the kernels as they
// were before the certified search.
template <class F>
void plain_index(benchmark::State &state, const Bandit &t) {
    unsigned i = 0;
    for (auto _ : state) {
        long n = 0;
        benchmark::DoNotOptimize(quorvel::plain<F>(t.x[i], t.d[i], 1e-6, n));
        i = i == 999 ? 0 : i + 1;
    }
    plain_tally<F>(state, t);
}

// One fixed argument, called again and again: the branch predictor learns
// the one search, which flatters the plain bisection.
template <class F>
void fixed(benchmark::State &state, double (*k)(double, double, double), double x, double d) {
    for (auto _ : state) benchmark::DoNotOptimize(k(x, d, 1e-6));
}
double plain_bern(double x, double d, double p) { long n = 0; return quorvel::plain<BernFamily>(x, d, p, n); }
double plain_poisson(double x, double d, double p) { long n = 0; return quorvel::plain<PoissonFamily>(x, d, p, n); }
double plain_exp(double x, double d, double p) { long n = 0; return quorvel::plain<ExpFamily>(x, d, p, n); }

void klucbGauss(benchmark::State &s) {
    unsigned i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(_klucbGauss(bern_bandit.x[i], bern_bandit.d[i], 0.25));
        i = i == 999 ? 0 : i + 1;
    }
}
void klucbBern(benchmark::State &s) { index<BernFamily>(s, _klucbBern, bern_bandit); }
void klucbPoisson(benchmark::State &s) { index<PoissonFamily>(s, _klucbPoisson, mean_bandit); }
void klucbExp(benchmark::State &s) { index<ExpFamily>(s, _klucbExp, mean_bandit); }
void klucbGamma(benchmark::State &s) { index<ExpFamily>(s, _klucbGamma, mean_bandit); }
void klucbBern_plain(benchmark::State &s) { plain_index<BernFamily>(s, bern_bandit); }
void klucbPoisson_plain(benchmark::State &s) { plain_index<PoissonFamily>(s, mean_bandit); }
void klucbExp_plain(benchmark::State &s) { plain_index<ExpFamily>(s, mean_bandit); }
void klucbBern_fixed(benchmark::State &s) { fixed<BernFamily>(s, _klucbBern, 0.5, 0.1); }
void klucbBern_fixed_plain(benchmark::State &s) { fixed<BernFamily>(s, plain_bern, 0.5, 0.1); }
void klucbPoisson_fixed(benchmark::State &s) { fixed<PoissonFamily>(s, _klucbPoisson, 1.0, 0.5); }
void klucbPoisson_fixed_plain(benchmark::State &s) { fixed<PoissonFamily>(s, plain_poisson, 1.0, 0.5); }
void klucbExp_fixed(benchmark::State &s) { fixed<ExpFamily>(s, _klucbExp, 1.0, 1.0); }
void klucbExp_fixed_plain(benchmark::State &s) { fixed<ExpFamily>(s, plain_exp, 1.0, 1.0); }
// The exported solver over a pointer to the exported Bernoulli kernel.
void klucb_pointer(benchmark::State &s) {
    unsigned i = 0;
    for (auto _ : s) {
        const double x = bern_bandit.x[i], d = bern_bandit.d[i];
        benchmark::DoNotOptimize(_klucb(x, d, _klBern, x, quorvel::bracket::bern_upper(x, d), 1e-6));
        i = i == 999 ? 0 : i + 1;
    }
    plain_tally<BernFamily>(s, bern_bandit);
}

void maxEV(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937_64 g(2);
    std::exponential_distribution<double> e(1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> p(n), V(n), Uq(n);
    double s = 0;
    for (int i = 0; i < n; ++i) s += p[i] = e(g);
    for (int i = 0; i < n; ++i) p[i] /= s, V[i] = u(g);
    for (auto _ : state) {
        _maxEV(n, p.data(), V.data(), 0.1, Uq.data());
        benchmark::DoNotOptimize(Uq.data());
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(klBern);
BENCHMARK(klBin);
BENCHMARK(klPoisson);
BENCHMARK(klExp);
BENCHMARK(klGamma);
BENCHMARK(klGauss);
BENCHMARK(klBern_throughput);
BENCHMARK(klPoisson_throughput);
BENCHMARK(klExp_throughput);
BENCHMARK(klucbGauss);
BENCHMARK(klucbBern);
BENCHMARK(klucbBern_plain);
BENCHMARK(klucbPoisson);
BENCHMARK(klucbPoisson_plain);
BENCHMARK(klucbExp);
BENCHMARK(klucbExp_plain);
BENCHMARK(klucbGamma);
BENCHMARK(klucbBern_fixed);
BENCHMARK(klucbBern_fixed_plain);
BENCHMARK(klucbPoisson_fixed);
BENCHMARK(klucbPoisson_fixed_plain);
BENCHMARK(klucbExp_fixed);
BENCHMARK(klucbExp_fixed_plain);
BENCHMARK(klucb_pointer);
BENCHMARK(maxEV)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
