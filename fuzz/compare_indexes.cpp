// Every bisection index against the plain bisection, bit for bit, over the
// whole domain: random and special doubles for x, d and precision (zero,
// negative, NaN and infinite ones included), and bandit-like inputs.  Counts
// the inputs, the mismatches, the searches that ran the plain bisection and
// those whose certificate failed, and the evaluations of both.  The same
// inputs go through the batched search (batch.hpp) too, in groups of 1 to 20
// so that full batches, partial ones and lanes of fast and fallback inputs
// mix, each lane compared with the plain bisection bit for bit.
//
// Usage: compare_indexes [SECONDS [THREADS [SEED]]]  (default 20 s, all cores
// for THREADS 0, seed 1; SEED 0 draws a new one)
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
    case 4: return r.near(r.g() & 1 ? 0.77 : 1.61);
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

enum { BERN, POISSON, EXP, GAMMA, NFAM };
const char *NAMES[NFAM] = {"klucbBern", "klucbPoisson", "klucbExp", "klucbGamma"};

void work(uint64_t seed, double seconds, Count *out) {
    Gen r(seed);
    Group groups[NFAM];
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 256; ++k) {
            for (int f = 0; f < NFAM; ++f) {
                const double x = draw_x(r, f == BERN), d = draw_d(r), p = draw_prec(r);
                Group &g = groups[f];
                g.x[g.n] = x, g.d[g.n] = d, g.p[g.n] = p;
                double &want = g.want[g.n];
                const bool full = ++g.n == g.size;
                switch (f) {
                case BERN:
                    want = one<BernFamily>(NAMES[f], _klucbBern, x, d, p, out[f]);
                    if (full) batched<BernFamily>(NAMES[f], _klucbBern, g, out[f]);
                    break;
                case POISSON:
                    want = one<PoissonFamily>(NAMES[f], _klucbPoisson, x, d, p, out[f]);
                    if (full) batched<PoissonFamily>(NAMES[f], _klucbPoisson, g, out[f]);
                    break;
                case EXP:
                    want = one<ExpFamily>(NAMES[f], _klucbExp, x, d, p, out[f]);
                    if (full) batched<ExpFamily>(NAMES[f], _klucbExp, g, out[f]);
                    break;
                default:
                    want = one<ExpFamily>(NAMES[f], _klucbGamma, x, d, p, out[f]);
                    if (full) batched<ExpFamily>(NAMES[f], _klucbGamma, g, out[f]);
                    break;
                }
                if (full)
                    g.size = 1 + static_cast<int>(r.g() % Group::most);
            }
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
    std::vector<std::vector<Count>> counts(threads, std::vector<Count>(NFAM));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back(work, seed * 1000003u + i, seconds, counts[i].data());
    for (auto &t : pool) t.join();
    long bad = 0;
    std::printf("| index | inputs compared | mismatches | plain bisection | certificate failed"
                " | evaluations, fast | evaluations, plain | root steps | batched inputs compared"
                " | batched mismatches |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int f = 0; f < NFAM; ++f) {
        Count c;
        for (unsigned i = 0; i < threads; ++i) c.add(counts[i][f]);
        bad += c.mismatches + c.batch_mismatches;
        const double n = c.inputs ? static_cast<double>(c.inputs) : 1.0;
        std::printf("| %s | %ld | %ld | %.2f%% | %.4f%% | %.2f | %.2f | %.2f | %ld | %ld |\n", NAMES[f],
                    c.inputs, c.mismatches, 100.0 * c.plain / n, 100.0 * c.failed / n,
                    c.fast_evals / n, c.plain_evals / n, c.steps / n, c.batched, c.batch_mismatches);
    }
    return bad ? 1 : 0;
}
