// The kernels alone, without the interpreter: one divergence evaluation, each
// index kernel, the generic solver over a function pointer, and maxEV by size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../kernels/quorvel.h"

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

long calls = 0;
double counting_bern(double x, double y) { ++calls; return _klBern(x, y); }
double counting_poisson(double x, double y) { ++calls; return _klPoisson(x, y); }
double counting_exp(double x, double y) { ++calls; return _klExp(x, y); }

double exp_upper(double x, double d) {
    return d < 0.77 ? x / ((1.0 + 0.6666666666666666 * d) - std::sqrt(0.4444444444444444 * d * d + 2.0 * d))
                    : x * std::exp(d + 1.0);
}
double exp_lower(double x, double d) {
    return d < 1.61 ? x * std::exp(d) : x / ((1.0 + d) - std::sqrt(d * d + 2.0 * d));
}
double bern_upper(double x, double d) { return std::min(x + std::sqrt(2 * d), 1.0); }
double poisson_upper(double x, double d) { return (x + d) + std::sqrt((x + x) * d + d * d); }

// An index kernel over a table of (x, d) at precision 1e-6, with the mean
// number of divergence evaluations of its searches as a counter (counted by
// the generic solver on the same brackets).
template <class K, class L, class U>
void index(benchmark::State &state, K k, const Table &t, quorvel_div counting, L lower, U upper) {
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k(t.x[i & 1023], t.y[i & 1023], 1e-6));
        ++i;
    }
    calls = 0;
    for (int j = 0; j < 1024; ++j)
        _klucb(t.x[j], t.y[j], counting, lower(t.x[j], t.y[j]), upper(t.x[j], t.y[j]), 1e-6);
    state.counters["evaluations"] = static_cast<double>(calls) / 1024.0;
}

double same(double x, double) { return x; }
const Table bern_table(0.05, 0.95, 0.001, 0.5, 2);
const Table poisson_table(0.5, 5.0, 0.001, 0.5, 3);
const Table exp_table(0.5, 5.0, 0.001, 1.0, 4);

void klucbGauss(benchmark::State &s) {
    unsigned i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(_klucbGauss(bern_table.x[i & 1023], bern_table.y[i & 1023], 0.25));
        ++i;
    }
}
void klucbPoisson(benchmark::State &s) { index(s, _klucbPoisson, poisson_table, counting_poisson, same, poisson_upper); }
void klucbBern(benchmark::State &s) { index(s, _klucbBern, bern_table, counting_bern, same, bern_upper); }
void klucbExp(benchmark::State &s) { index(s, _klucbExp, exp_table, counting_exp, exp_lower, exp_upper); }
void klucbGamma(benchmark::State &s) { index(s, _klucbGamma, exp_table, counting_exp, exp_lower, exp_upper); }
// The exported solver over a pointer to the exported Bernoulli kernel.
double bern_by_pointer(double x, double d, double p) { return _klucb(x, d, _klBern, x, bern_upper(x, d), p); }
void klucb_pointer(benchmark::State &s) { index(s, bern_by_pointer, bern_table, counting_bern, same, bern_upper); }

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
BENCHMARK(klucbPoisson);
BENCHMARK(klucbBern);
BENCHMARK(klucbExp);
BENCHMARK(klucbGamma);
BENCHMARK(klucb_pointer);
BENCHMARK(maxEV)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
