// Every bisection index, upper and lower, against the plain bisection, bit for
// bit, over the whole domain: random and special doubles for x, d and
// precision (zero, negative, NaN and infinite ones included), bandit-like
// inputs, and first of all the inputs recorded from seeded KL-UCB runs
// (bench/recorded_inputs.txt) at several precisions and every input that
// once failed here (fuzz/corpus/compare_indexes.txt).  Counts the inputs,
// the mismatches, the searches that ran the plain bisection and those whose
// certificate failed, and the evaluations of both.  The same inputs go
// through the batched search (batch.hpp) too, in groups of 1 to 20 so that
// full batches, partial ones and lanes of fast and fallback inputs mix, each
// lane compared with the plain bisection bit for bit.
//
// The random inputs come in chunks of chunk_inputs, chunk c drawn from the
// seed s * 1000003 + c, and the threads take chunks in turn: a fixed number
// of inputs (--inputs N) from a fixed seed is then the same set of inputs
// with the same counts on every machine and at every number of threads.
// There, --budgets also holds each index to its budget of failed
// certificates and of plain bisections (BUDGETS below), so that a fast path
// that degrades fails the run.  --seconds S draws chunks until S seconds
// have passed instead (a time-boxed exploration).
//
// Usage: compare_indexes (--inputs N | --seconds S) [--threads T] [--seed S]
//          [--budgets] [--recorded FILE] [--corpus FILE] [--failures FILE]
// (threads 0 or absent: all cores; seed 0 draws a new one; default seed 1,
// recorded inputs bench/recorded_inputs.txt and corpus
// fuzz/corpus/compare_indexes.txt from the checkout; --failures appends every
// mismatching input to FILE, one line of three hex doubles as the corpus
// takes them.)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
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
FILE *failures = nullptr;  // --failures: every mismatching input, as the corpus takes it

void record(const char *name, double x, double d, double prec) {
    if (!failures) return;
    std::lock_guard<std::mutex> lk(print_lock);
    std::fprintf(failures, "%a %a %a  # %s\n", x, d, prec, name);
    std::fflush(failures);
}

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
        record(name, x, d, prec);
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
        if (agree(g.got[k], g.want[k]))
            continue;
        record(name, g.x[k], g.d[k], g.p[k]);
        if (++c.batch_mismatches <= 5) {
            std::lock_guard<std::mutex> lk(print_lock);
            std::printf("MISMATCH batched %s(%a, %a, %a), lane %d of %d: plain %a, batched %a\n",
                        name, g.x[k], g.d[k], g.p[k], k, g.n, g.want[k], g.got[k]);
        }
    }
    g.n = 0;
}

// One index: its name, the family of its search and its exported kernel,
// and its budgets on the fixed inputs (--budgets): the most certificates that
// may fail, per million inputs, and the largest share of plain bisections,
// in percent of its inputs.
template <class F>
struct Index {
    using family = F;
    const char *name;
    double (*exported)(double, double, double);
    bool prob;  // x drawn as a probability
    double max_failed_ppm, max_plain_percent;
};

// BUDGETS, for the fixed inputs of fuzz/run.sh (the recorded and the corpus
// inputs, then 2^22 random ones from seed 1), from the rates measured there
// (x86-64, glibc's log and exp), in the order of the table:
//   failed certificates, per million: 1.41 13.2 0 0 10687 14145 0 0
//   plain bisections, %:              60.90 51.04 49.16 49.16 65.16 58.64 52.55 52.55
// Each budget lies a little above: 5 % more failed certificates plus 2 per
// million, and 0.3 points more plain bisections.  One coefficient of the
// Bernoulli series changed in its fifth digit (0.021296... of c_3 made
// 0.021297...) fails all four budgets of the two Bernoulli indexes
// (klucbBern: 24191 failed per million, 63.32 % plain; kllcbBern: 34698 and
// 67.56 %), while every result still matches.
const auto INDEXES = std::make_tuple(
    Index<BernFamily>{"klucbBern", _klucbBern, true, 3.5, 61.2},
    Index<PoissonFamily>{"klucbPoisson", _klucbPoisson, false, 15.9, 51.34},
    Index<ExpFamily>{"klucbExp", _klucbExp, false, 2.0, 49.46},
    Index<ExpFamily>{"klucbGamma", _klucbGamma, false, 2.0, 49.46},
    Index<LowerBern>{"kllcbBern", _kllcbBern, true, 11223.0, 65.46},
    Index<LowerPoisson>{"kllcbPoisson", _kllcbPoisson, false, 14854.0, 58.94},
    Index<LowerExp>{"kllcbExp", _kllcbExp, false, 2.0, 52.85},
    Index<LowerExp>{"kllcbGamma", _kllcbGamma, false, 2.0, 52.85});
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

// The inputs that once failed: x, d and precision per line, as strtod reads
// them (hex doubles, nan, inf), # to the end of a line a comment.  Each goes
// through every index, as a probability and as a mean alike.  A missing file
// is an empty corpus.
size_t corpus_case(const char *path, Count *out) {
    FILE *f = std::fopen(path, "r");
    if (!f) return 0;
    Gen r(1);
    Group groups[NIDX];
    char line[512];
    size_t n = 0;
    // one input per line; the file ends
    while (std::fgets(line, sizeof line, f)) {
        char *s = line, *e;
        double v[3];
        int k = 0;
        for (; k < 3; ++k, s = e) {
            v[k] = std::strtod(s, &e);
            if (e == s) break;
        }
        if (k < 3) continue;  // a comment, a blank line
        double x[2] = {v[0], v[0]};
        each(std::make_index_sequence<NIDX>(), x, v[1], v[2], groups, out, r);
        ++n;
    }
    std::fclose(f);
    flush(std::make_index_sequence<NIDX>(), groups, out);
    return n;
}

// Random inputs come in chunks, each drawn from a seed of its own and run
// with its own batch groups, so that what a chunk counts does not depend on
// the thread that runs it or on the chunks before it.
constexpr long chunk_inputs = 1 << 14;

void run_chunk(uint64_t seed, long chunk, long inputs, Count *out) {
    Gen r(seed * 1000003u + static_cast<uint64_t>(chunk));
    Group groups[NIDX];
    for (long k = 0; k < inputs; ++k) {
        double x[2] = {draw_x(r, false), draw_x(r, true)};
        const double d = draw_d(r), p = draw_prec(r);
        each(std::make_index_sequence<NIDX>(), x, d, p, groups, out, r);
    }
    flush(std::make_index_sequence<NIDX>(), groups, out);
}

// Each thread takes the next chunk until `total` inputs are drawn (total >= 0)
// or the deadline has passed (total < 0).
void work(uint64_t seed, long total, std::chrono::steady_clock::time_point deadline,
          std::atomic<long> *next, Count *out) {
    for (;;) {
        if (total < 0 && std::chrono::steady_clock::now() >= deadline)
            return;
        const long c = next->fetch_add(1);
        const long first = c * chunk_inputs;
        if (total >= 0 && first >= total)
            return;
        const long n = total >= 0 && total - first < chunk_inputs ? total - first : chunk_inputs;
        run_chunk(seed, c, n, out);
    }
}

[[noreturn]] void usage() {
    std::printf("usage: compare_indexes (--inputs N | --seconds S) [--threads T] [--seed S]"
                " [--budgets] [--recorded FILE] [--corpus FILE] [--failures FILE]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    long inputs = -1;
    double seconds = -1;
    unsigned threads = 0;
    uint64_t seed = 1;
    bool budgets = false;
    const char *recorded = "bench/recorded_inputs.txt", *corpus = "fuzz/corpus/compare_indexes.txt";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--budgets") {
            budgets = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--inputs") inputs = std::atol(v);
        else if (a == "--seconds") seconds = std::atof(v);
        else if (a == "--threads") threads = static_cast<unsigned>(std::atoi(v));
        else if (a == "--seed") seed = std::strtoull(v, nullptr, 10);
        else if (a == "--recorded") recorded = v;
        else if (a == "--corpus") corpus = v;
        else if (a == "--failures") failures = std::fopen(v, "a");
        else usage();
    }
    if ((inputs < 0) == (seconds < 0)) usage();
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (seed == 0)  // a new seed per run
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto start = std::chrono::steady_clock::now();

    // counts[0] the recorded and corpus inputs, counts[1 + i] thread i's
    std::vector<std::vector<Count>> counts(threads + 1, std::vector<Count>(NIDX));
    recorded_case(read_recorded(recorded), counts[0].data());
    const long recorded_inputs = counts[0][0].inputs;
    const size_t corpus_inputs = corpus_case(corpus, counts[0].data());
    std::atomic<long> next{0};
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back(work, seed, inputs, deadline, &next, counts[i + 1].data());
    for (auto &t : pool) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    Count total[NIDX];
    for (int f = 0; f < NIDX; ++f)
        for (unsigned i = 0; i <= threads; ++i) total[f].add(counts[i][f]);
    std::printf("%ld inputs per index: %ld recorded (%s, at 4 precisions), %zu from the corpus"
                " (%s), %ld random from seed %llu (%s); %.1f s on %u threads\n",
                total[0].inputs, recorded_inputs, recorded, corpus_inputs, corpus,
                total[0].inputs - recorded_inputs - static_cast<long>(corpus_inputs),
                static_cast<unsigned long long>(seed),
                inputs >= 0 ? "a fixed number" : "time-boxed", took, threads);
    long bad = 0;
    std::printf("| index | inputs compared | mismatches | plain bisection | certificate failed"
                " | evaluations, fast | evaluations, plain | root steps | batched inputs compared"
                " | batched mismatches |\n|---|---|---|---|---|---|---|---|---|---|\n");
    const char *names[NIDX];
    double max_failed[NIDX], max_plain[NIDX];
    std::apply([&](const auto &...ix) {
        int i = 0;
        ((names[i] = ix.name, max_failed[i] = ix.max_failed_ppm, max_plain[i++] = ix.max_plain_percent), ...);
    }, INDEXES);
    std::vector<std::string> over;
    for (int f = 0; f < NIDX; ++f) {
        const Count &c = total[f];
        bad += c.mismatches + c.batch_mismatches;
        const double n = c.inputs ? static_cast<double>(c.inputs) : 1.0;
        const double plain_share = 100.0 * c.plain / n, failed_ppm = 1e6 * c.failed / n;
        std::printf("| %s | %ld | %ld | %.2f%% | %ld (%.2f per million) | %.2f | %.2f | %.2f | %ld | %ld |\n",
                    names[f], c.inputs, c.mismatches, plain_share, c.failed, failed_ppm,
                    c.fast_evals / n, c.plain_evals / n, c.steps / n, c.batched,
                    c.batch_mismatches);
        char msg[256];
        if (failed_ppm > max_failed[f]) {
            std::snprintf(msg, sizeof msg, "%s: %.2f failed certificates per million inputs, budget %.2f",
                          names[f], failed_ppm, max_failed[f]);
            over.push_back(msg);
        }
        if (plain_share > max_plain[f]) {
            std::snprintf(msg, sizeof msg, "%s: plain bisection on %.2f%% of its inputs, budget %.2f%%",
                          names[f], plain_share, max_plain[f]);
            over.push_back(msg);
        }
    }
    if (budgets) {
        for (const auto &m : over) std::printf("OVER BUDGET %s\n", m.c_str());
        if (over.empty()) std::printf("every index within its budgets\n");
    }
    if (failures) std::fclose(failures);
    return bad || (budgets && !over.empty()) ? 1 : 0;
}
