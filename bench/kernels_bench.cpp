// The kernels alone, without the interpreter: one divergence evaluation, each
// index kernel, the replay of its search alone (time per midpoint), the
// generic solver over a function pointer, and maxEV by size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels/certified.hpp"
#include "../kernels/quorvel.h"
#include "index_inputs.hpp"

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

const Inputs bern_bandit = synthetic(true, 5, 1000), mean_bandit = synthetic(false, 6, 1000);
const Inputs bern_recorded = recorded("Bern"), poisson_recorded = recorded("Poisson"),
             exp_recorded = recorded("Exp");

// The figures of the searches themselves, counted by the internal variants
// that report what they used: divergence evaluations, steps of the root
// iteration, the share of searches outside the fast path (the plain
// bisection ran, no certificate failed, the bracket needed narrowing) and
// the share whose certificate failed.
template <class F>
void tally(benchmark::State &state, const Inputs &t) {
    Tally sum;
    long outside = 0, failed = 0;
    const size_t n = t.x.size();
    for (size_t j = 0; j < n; ++j) {
        Tally one;
        quorvel::certified<F>(t.x[j], t.d[j], 1e-6, one);
        sum.evaluations += one.evaluations, sum.steps += one.steps;
        const double l = F::lower(t.x[j], t.d[j]), u = F::upper(t.x[j], t.d[j]);
        outside += one.plain && !one.failed && u - l > 1e-6;
        failed += one.failed;
    }
    state.counters["evaluations"] = sum.evaluations / double(n);
    state.counters["steps"] = sum.steps / double(n);
    state.counters["outside"] = outside / double(n);
    state.counters["failed"] = failed / double(n);
}

template <class F>
double plain_kernel(double x, double d, double precision) {
    long evaluations = 0;
    return quorvel::plain<F>(x, d, precision, evaluations);
}

template <class F>
void plain_tally(benchmark::State &state, const Inputs &t) {
    long evaluations = 0;
    for (size_t j = 0; j < t.x.size(); ++j) quorvel::plain<F>(t.x[j], t.d[j], 1e-6, evaluations);
    state.counters["evaluations"] = evaluations / double(t.x.size());
}

// An index kernel over a table of inputs at precision 1e-6, cycled.
void cycle(benchmark::State &state, double (*k)(double, double, double), const Inputs &t) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k(t.x[i], t.d[i], 1e-6));
        i = i + 1 == t.x.size() ? 0 : i + 1;
    }
}

// The exported kernel, with the figures of its search.
template <class F>
void index(benchmark::State &state, double (*k)(double, double, double), const Inputs &t) {
    cycle(state, k, t);
    tally<F>(state, t);
}

// The plain bisection over the same brackets and inputs: the kernels as they
// were before the certified search.
template <class F>
void plain_index(benchmark::State &state, const Inputs &t) {
    cycle(state, plain_kernel<F>, t);
    plain_tally<F>(state, t);
}

// One fixed argument, called again and again: the branch predictor learns
// the one search, which flatters the plain bisection.
void fixed(benchmark::State &state, double (*k)(double, double, double), double x, double d) {
    for (auto _ : state) benchmark::DoNotOptimize(k(x, d, 1e-6));
}

void klucbGauss(benchmark::State &s) {
    unsigned i = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(_klucbGauss(bern_bandit.x[i], bern_bandit.d[i], 0.25));
        i = i == 999 ? 0 : i + 1;
    }
}

// The replay alone, the plain loop with its decisions taken from a certified
// zone, over the inputs whose certificates hold, cycled; per_midpoint is the
// time of a pass of the loop (the plain bisection's evaluation count is the
// replay's number of midpoints).
template <class F>
void replay(benchmark::State &state, const Inputs &t) {
    struct Search {
        double x, d, l, u;
        quorvel::Zone z;
        long midpoints;
    };
    std::vector<Search> s;
    for (size_t j = 0; j < t.x.size(); ++j) {
        const double x = t.x[j], d = t.d[j], l = F::lower(x, d), u = F::upper(x, d);
        if (!quorvel::takes<F>(x, d, l, u, 1e-6))
            continue;
        long steps = 0, midpoints = 0;
        quorvel::Zone z = quorvel::zone<F>(x, d, l, u, 1e-6, steps);
        const double ca = F::div(x, z.a), cb = F::div(x, z.b);
        quorvel::open_ends(z.a, z.b, l, u);
        if (!quorvel::certify(z.a, z.b, z.M, z.ok, d, ca, cb))
            continue;
        quorvel::plain<F>(x, d, 1e-6, midpoints);
        s.push_back({x, d, l, u, z, midpoints});
    }
    size_t i = 0;
    long evaluations = 0, midpoints = 0;
    for (auto _ : state) {
        const Search &e = s[i];
        benchmark::DoNotOptimize(quorvel::replay<F>(e.x, e.d, e.l, e.u, 1e-6, e.z, evaluations));
        midpoints += e.midpoints;
        i = i + 1 == s.size() ? 0 : i + 1;
    }
    state.counters["per_midpoint"] = benchmark::Counter(
        double(midpoints), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Each index on both kinds of inputs, with its plain bisection and its
// replay alone beside it.
#define INDEX(name, F, synth, rec)                                                              \
    void name(benchmark::State &s) { index<F>(s, _##name, synth); }                             \
    void name##_recorded(benchmark::State &s) { index<F>(s, _##name, rec); }                    \
    void name##_plain(benchmark::State &s) { plain_index<F>(s, synth); }                        \
    void name##_recorded_plain(benchmark::State &s) { plain_index<F>(s, rec); }                 \
    void name##_replay(benchmark::State &s) { replay<F>(s, synth); }                            \
    void name##_recorded_replay(benchmark::State &s) { replay<F>(s, rec); }                     \
    BENCHMARK(name);                                                                            \
    BENCHMARK(name##_plain);                                                                    \
    BENCHMARK(name##_recorded);                                                                 \
    BENCHMARK(name##_recorded_plain);                                                           \
    BENCHMARK(name##_replay);                                                                   \
    BENCHMARK(name##_recorded_replay);
INDEX(klucbBern, BernFamily, bern_bandit, bern_recorded)
INDEX(klucbPoisson, PoissonFamily, mean_bandit, poisson_recorded)
INDEX(klucbExp, ExpFamily, mean_bandit, exp_recorded)
INDEX(klucbGamma, ExpFamily, mean_bandit, exp_recorded)
INDEX(kllcbBern, quorvel::LowerBern, bern_bandit, bern_recorded)
INDEX(kllcbPoisson, quorvel::LowerPoisson, mean_bandit, poisson_recorded)
INDEX(kllcbExp, quorvel::LowerExp, mean_bandit, exp_recorded)
INDEX(kllcbGamma, quorvel::LowerExp, mean_bandit, exp_recorded)
#undef INDEX

void klucbBern_fixed(benchmark::State &s) { fixed(s, _klucbBern, 0.5, 0.1); }
void klucbBern_fixed_plain(benchmark::State &s) { fixed(s, plain_kernel<BernFamily>, 0.5, 0.1); }
void klucbPoisson_fixed(benchmark::State &s) { fixed(s, _klucbPoisson, 1.0, 0.5); }
void klucbPoisson_fixed_plain(benchmark::State &s) { fixed(s, plain_kernel<PoissonFamily>, 1.0, 0.5); }
void klucbExp_fixed(benchmark::State &s) { fixed(s, _klucbExp, 1.0, 1.0); }
void klucbExp_fixed_plain(benchmark::State &s) { fixed(s, plain_kernel<ExpFamily>, 1.0, 1.0); }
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
BENCHMARK(klucbBern_fixed);
BENCHMARK(klucbBern_fixed_plain);
BENCHMARK(klucbPoisson_fixed);
BENCHMARK(klucbPoisson_fixed_plain);
BENCHMARK(klucbExp_fixed);
BENCHMARK(klucbExp_fixed_plain);
BENCHMARK(klucb_pointer);
BENCHMARK(maxEV)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
