// Every bisection index, upper and lower, against the plain bisection, bit for
// bit, over the whole domain: random and special doubles for x, d and
// precision (zero, negative, NaN and infinite ones included), bandit-like
// inputs, and first of all the inputs recorded from seeded KL-UCB runs
// (bench/recorded_inputs.txt) at several precisions.  Counts
// the inputs, the mismatches, the searches that ran the plain bisection and
// those whose certificate failed, and the evaluations of both.  The same
// inputs go through the batched search (batch.hpp) too, in groups of 1 to 20
// so that full batches, partial ones and lanes of fast and fallback inputs
// mix, each lane compared with the plain bisection bit for bit.
//
// Usage: compare_indexes [SECONDS [THREADS [SEED [RECORDED]]]]  (default 20 s,
// all cores for THREADS 0, seed 1; SEED 0 draws a new one; RECORDED the file
// of recorded inputs, default bench/recorded_inputs.txt from the checkout)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../kernels/batch.hpp"
#include "../kernels/certified.hpp"
#include "../kernels/quorvel.h"

using namespace quorvel;

namespace {

const double SPECIAL[] = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e-15,
                          2e-15, 1e-10, 1e-6, 0.1, 0.5, 0.77, 1.0 - 1e-15, 1.0, 1.61, 2.0,
                          4.5, 30.0, 34.5, 700.0, 710.0, 1e10, 0x1p33, 0x1p52, 1e300,
                          1.7976931348623157e308, -1e-6, -1.0, -4.5, -1e300,
                          -1.7976931348623157e308, INFINITY, -INFINITY, NAN};
constexpr int NSPECIAL = sizeof SPECIAL / sizeof SPECIAL[0];

struct Gen {
    std::mt19937_64 g;
    explicit Gen(uint64_t seed) : g(seed) {}
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
    double special() { return SPECIAL[g() % NSPECIAL]; }
    double bits() {
        const uint64_t b = g();
        double v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    double logu(double lo, double hi) { return std::exp(uni(lo, hi)) * (g() & 1 ? 1.0 : -1.0); }
    // Near a double v: a few ulps away.
    double near(double v) { return std::nextafter(v, (g() & 1) ? INFINITY : -INFINITY); }
};

// x for a family: mostly in its domain, often at its edges.
double draw_x(Gen &r, bool prob) {
    switch (r.g() % 8) {
    case 0: return r.special();
    case 1: return r.bits();
    case 2: return r.logu(-745, 709);
    case 3: return prob ? r.uni(0.0, 1.0) : r.uni(0.0, 20.0);
    case 4: return prob ? std::exp(r.uni(-40, 0)) : std::exp(r.uni(-40, 40));
    case 5: return prob ? 1.0 - std::exp(r.uni(-40, 0)) : std::exponential_distribution<double>(0.2)(r.g);
    // means whose bracket ends near the largest doubles
    case 6: return prob ? r.uni(0.0, 1.0) : std::exp(r.uni(100, 235));
    default: return prob ? r.uni(0.0, 1.0) : std::exponential_distribution<double>(0.2)(r.g);
    }
}

double draw_d(Gen &r) {
    switch (r.g() % 9) {
    case 0: return r.special();
    case 1: return r.bits();
    case 2: return std::exp(r.uni(-50, 7));
    case 3: return r.uni(-6.0, 40.0);
    case 4: return r.near(r.g() & 1 ? bracket::exp_upper_switch : bracket::exp_lower_switch);
    case 5: return r.g() & 1 ? r.uni(0.0, 500.0) : r.uni(450.0, 500.0);  // up to the fast range's top
    default: return std::log(r.uni(1.0, 1e5)) / std::floor(r.uni(1.0, 1e4));
    }
}

double draw_prec(Gen &r) {
    switch (r.g() % 10) {
    case 0: return r.special();
    case 1: return r.bits();
    case 2: return std::exp(r.uni(-60, 2));
    case 3: return 0.0;
    case 4: return -std::exp(r.uni(-60, 2));
    case 5: return 0x1p-52;
    case 6: return 1e-9;
    default: return 1e-6;
    }
}

struct Count {
    long inputs = 0, mismatches = 0, plain = 0, failed = 0, fast_evals = 0, plain_evals = 0, steps = 0;
    long batched = 0, batch_mismatches = 0;
    void add(const Count &o) {
        inputs += o.inputs, mismatches += o.mismatches, plain += o.plain, failed += o.failed;
        fast_evals += o.fast_evals, plain_evals += o.plain_evals, steps += o.steps;
        batched += o.batched, batch_mismatches += o.batch_mismatches;
    }
};

// NaN results agree whatever their sign and payload, which the compiler's
// order of commutative operands decides; every other result bit for bit.
bool agree(double got, double want) {
    return std::isnan(want) ? std::isnan(got) : same_bits(got, want);
}

std::mutex print_lock;

template <class F>
double one(const char *name, double (*exported)(double, double, double), double x, double d,
           double prec, Count &c) {
    long pe = 0;
    const double want = plain<F>(x, d, prec, pe);
    Tally t;
    const double got = certified<F>(x, d, prec, t);
    const double exp_got = exported(x, d, prec);
    ++c.inputs;
    c.plain += t.plain, c.failed += t.failed;
    c.fast_evals += t.evaluations, c.plain_evals += pe, c.steps += t.steps;
    if (t.failed && getenv("SHOW_FAILED") && c.failed < 20)
        std::printf("failed %s(%a = %g, %g, %g)\n", name, x, x, d, prec);
    if (!(agree(got, want) && agree(exp_got, want))) {
        if (++c.mismatches <= 5) {
            std::lock_guard<std::mutex> lk(print_lock);
            std::printf("MISMATCH %s(%a, %a, %a): plain %a, fast %a, exported %a\n", name, x, d,
                        prec, want, got, exp_got);
        }
    }
    return want;
}

// A group of inputs with their plain results, through one batch.
struct Group {
    static constexpr int most = 20;
    double x[most], d[most], p[most], want[most], got[most];
    int n = 0, size = 1;
};

template <class F>
void batched(const char *name, double (*exported)(double, double, double), Group &g, Count &c) {
    Batch<F> b(exported);
    for (int k = 0; k < g.n; ++k)
        b.push(g.x[k], g.d[k], g.p[k], reinterpret_cast<char *>(&g.got[k]));
    b.flush();
    for (int k = 0; k < g.n; ++k) {
        ++c.batched;
        if (!agree(g.got[k], g.want[k]) && ++c.batch_mismatches <= 5) {
            std::lock_guard<std::mutex> lk(print_lock);
            std::printf("MISMATCH batched %s(%a, %a, %a), lane %d of %d: plain %a, batched %a\n",
                        name, g.x[k], g.d[k], g.p[k], k, g.n, g.want[k], g.got[k]);
        }
    }
    g.n = 0;
}

// One index: its name, the family of its search and its exported kernel.
template <class F>
struct Index {
    using family = F;
    const char *name;
    double (*exported)(double, double, double);
    bool prob;  // x drawn as a probability
};

const auto INDEXES = std::make_tuple(
    Index<BernFamily>{"klucbBern", _klucbBern, true},
    Index<PoissonFamily>{"klucbPoisson", _klucbPoisson, false},
    Index<ExpFamily>{"klucbExp", _klucbExp, false},
    Index<ExpFamily>{"klucbGamma", _klucbGamma, false},
    Index<LowerBern>{"kllcbBern", _kllcbBern, true},
    Index<LowerPoisson>{"kllcbPoisson", _kllcbPoisson, false},
    Index<LowerExp>{"kllcbExp", _kllcbExp, false},
    Index<LowerExp>{"kllcbGamma", _kllcbGamma, false});
constexpr int NIDX = std::tuple_size<decltype(INDEXES)>::value;

// Every index in turn on one input, each its own group of batched inputs.
template <size_t... I>
void each(std::index_sequence<I...>, double x[2], double d, double p, Group *groups,
          Count *out, Gen &r) {
    ((void)[&] {
        const auto &ix = std::get<I>(INDEXES);
        using F = typename std::decay_t<decltype(ix)>::family;
        Group &g = groups[I];
        const double xi = x[ix.prob];
        g.x[g.n] = xi, g.d[g.n] = d, g.p[g.n] = p;
        g.want[g.n] = one<F>(ix.name, ix.exported, xi, d, p, out[I]);
        if (++g.n == g.size) {
            batched<F>(ix.name, ix.exported, g, out[I]);
            g.size = 1 + static_cast<int>(r.g() % Group::most);
        }
    }(), ...);
}

// The inputs still waiting in the groups, through their batches.
template <size_t... I>
void flush(std::index_sequence<I...>, Group *groups, Count *out) {
    ((void)[&] {
        const auto &ix = std::get<I>(INDEXES);
        if (groups[I].n > 0)
            batched<typename std::decay_t<decltype(ix)>::family>(ix.name, ix.exported, groups[I], out[I]);
    }(), ...);
}

// The recorded inputs: family name, x and d per line (# starts a comment).
struct Recorded {
    std::vector<double> x, d;
    std::vector<bool> prob;
};

Recorded read_recorded(const char *path) {
    Recorded rec;
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::printf("no recorded inputs at %s\n", path);
        std::exit(2);
    }
    char fam[32], xs[64], ds[64];
    char line[256];
    // one line per input; the file ends
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '#' || std::sscanf(line, "%31s %63s %63s", fam, xs, ds) != 3)
            continue;
        rec.x.push_back(std::strtod(xs, nullptr));
        rec.d.push_back(std::strtod(ds, nullptr));
        rec.prob.push_back(std::strcmp(fam, "Bern") == 0);
    }
    std::fclose(f);
    return rec;
}

// The recorded inputs once at each of a few precisions, the Bernoulli ones
// as probabilities and the others as means, through every index of their kind.
void recorded_case(const Recorded &rec, Count *out) {
    Gen r(1);
    Group groups[NIDX];
    const double precisions[] = {1e-6, 1e-9, 1e-3, 0x1p-52};
    for (double p : precisions)
        for (size_t k = 0; k < rec.x.size(); ++k) {
            // the same x for both kinds; each index reads the one of its kind
            double x[2] = {rec.x[k], rec.x[k]};
            each(std::make_index_sequence<NIDX>(), x, rec.d[k], p, groups, out, r);
        }
    flush(std::make_index_sequence<NIDX>(), groups, out);
}

void work(uint64_t seed, double seconds, Count *out) {
    Gen r(seed);
    Group groups[NIDX];
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 256; ++k) {
            double x[2] = {draw_x(r, false), draw_x(r, true)};
            const double d = draw_d(r), p = draw_prec(r);
            each(std::make_index_sequence<NIDX>(), x, d, p, groups, out, r);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    unsigned threads = argc > 2 ? std::atoi(argv[2]) : 0;
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    if (seed == 0)  // a new seed per run
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("seed %llu, %u threads, %g s\n", static_cast<unsigned long long>(seed), threads, seconds);
    const char *recorded = argc > 4 ? argv[4] : "bench/recorded_inputs.txt";
    std::vector<std::vector<Count>> counts(threads + 1, std::vector<Count>(NIDX));
    recorded_case(read_recorded(recorded), counts[threads].data());
    const Count *rc = counts[threads].data();
    std::printf("recorded inputs (%s), %ld per index, plain bisection %.2f%% (Bernoulli upper)\n",
                recorded, rc[0].inputs, 100.0 * rc[0].plain / (rc[0].inputs ? rc[0].inputs : 1));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back(work, seed * 1000003u + i, seconds, counts[i].data());
    for (auto &t : pool) t.join();
    long bad = 0;
    std::printf("| index | inputs compared | mismatches | plain bisection | certificate failed"
                " | evaluations, fast | evaluations, plain | root steps | batched inputs compared"
                " | batched mismatches |\n|---|---|---|---|---|---|---|---|---|---|\n");
    const char *names[NIDX];
    std::apply([&](const auto &...ix) {
        int i = 0;
        ((names[i++] = ix.name), ...);
    }, INDEXES);
    for (int f = 0; f < NIDX; ++f) {
        Count c;
        for (unsigned i = 0; i <= threads; ++i) c.add(counts[i][f]);
        bad += c.mismatches + c.batch_mismatches;
        const double n = c.inputs ? static_cast<double>(c.inputs) : 1.0;
        std::printf("| %s | %ld | %ld | %.2f%% | %.4f%% | %.2f | %.2f | %.2f | %ld | %ld |\n", names[f],
                    c.inputs, c.mismatches, 100.0 * c.plain / n, 100.0 * c.failed / n,
                    c.fast_evals / n, c.plain_evals / n, c.steps / n, c.batched, c.batch_mismatches);
    }
    return bad ? 1 : 0;
}
