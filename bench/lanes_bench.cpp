// The batched and the one-input searches against their bounds, in the lane
// form this file is compiled for (lanes::wide: -mavx512f, -mavx2, or the
// baseline two-lane forms), with the index kernels linked as baseline
// objects.  bench/lanes_bench.py builds it once per form the machine runs
// and prints the tables; this program prints one line of figures per
// measurement.
//
//     lanes_bench INPUTS [--inputs N] [--repeat R] [--one]
//
// INPUTS holds one input a line, "kind family x d" (kind recorded or
// synthetic, family Bern, Poisson or Exp, x and d hexadecimal doubles).
// Every index runs at precision 1e-6 over all inputs of its family, cycled
// through their table so that no branch predictor learns a sequence of
// decisions, in whole passes over the table of at least N inputs in all.
// The measurements of one index and kind take turns within each of R rounds,
// and each line gives the median of the rounds, in ns per input:
//
//   form NAME WIDTH LANES
//   batch INDEX KIND ALL TAKEN PLAIN MIDPOINTS BATCH REPLAY CERTIFICATES
//   one INDEX KIND KERNEL REPLAY CERTIFICATES        (with --one)
//   mismatch INDEX KIND WHAT COUNT                   (never, if all is well)
//
// Of ALL inputs, TAKEN enter the fast path and certify, and PLAIN run the
// plain bisection (outside the fast range, or a failed certificate); the
// others need no search (a bracket no wider than precision, answered at
// once).  MIDPOINTS is the taken searches' mean number of midpoints, which
// every replay visits.  The bounds are the parts of the taken searches that
// no arrangement of the work can avoid, each at its best, summed over the
// table and divided by ALL (nothing for the other inputs):
// - REPLAY (batch): the same searches' midpoints in lanes of the same form,
//   Batch's count of vectors side by side, each pass an addition, a
//   multiplication, a comparison, two selects and the width test, with the
//   decisions free: the zone is the search's own result r, and every midpoint
//   the search visits lies strictly below r (the lower end moves) or above it
//   (the upper end moves), since r lies strictly inside the last bracket.
//   The searches are ordered by their number of midpoints, so that the lanes
//   of a vector end together: no lane waits for the slowest of its vector,
//   and none pays for taking the next input.
// - REPLAY (one): the one-input replay loop (bisect_ahead) from the same
//   known result, one search after the other (independent searches, which the
//   processor may overlap as it overlaps the kernel's calls).
// - CERTIFICATES: the divergence at each finite end of the certified zone
//   (zone<F>, open_ends), the evaluations independent of each other: their
//   throughput; on the lanes at once where the form's lanes have the
//   integer operations of the lanes' log (AVX2, AVX-512), as Batch runs them.
// BATCH and KERNEL (the one-input kernel, call after call) take every input.
// Every result is checked: Batch's and the kernel's against the kernel's
// double, the replays' against the search's own result.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../kernels/batch.hpp"
#include "../kernels/bisect.hpp"
#include "../kernels/certified.hpp"
#include "../kernels/quorvel.h"

namespace {

namespace W = quorvel::lanes::wide;
using quorvel::Batch;

constexpr double precision = 1e-6;

struct Input {
    double x, d;
    double kernel;  // the one-input kernel's double
};

// One search the fast path takes: its input, bracket [l, u] and result r in
// the search's coordinate (mirrored for a lower index).
struct Search {
    double x, d, l, u, r;
    long midpoints;  // of the plain bisection, which the replays visit too
};

// A certificate: the divergence from x at a finite end of a zone.
struct Certificate {
    double x, m;
};

// All inputs of an index, and the searches among them that the fast path
// takes and certifies; the others need no search (an empty or narrow
// bracket, answered at once) or run the plain bisection (plain).
struct Table {
    std::vector<Input> inputs;
    std::vector<Search> searches;
    std::vector<size_t> order;  // the searches by their number of midpoints
    std::vector<Certificate> certificates;
    long midpoints = 0, plain = 0;
};

template <class F>
Table table(const std::vector<Input> &in, double (*kernel)(double, double, double)) {
    Table t;
    for (const Input &i : in) {
        const double x = i.x, d = i.d, l = F::lower(x, d), u = F::upper(x, d);
        t.inputs.push_back({x, d, kernel(x, d, precision)});
        // Batch::push's own condition, then the certificates
        const double e = fabs(l) > fabs(u) ? fabs(l) : fabs(u);
        const bool narrowed = u - l > precision;
        if (!(quorvel::takes<F>(x, d, l, u, precision) && precision >= 0x1p-51 * e &&
              e <= 0x1p1022)) {
            t.plain += narrowed;
            continue;
        }
        long steps = 0, evaluations = 0;
        quorvel::Zone z = quorvel::zone<F>(x, d, l, u, precision, steps);
        const double a = z.a, b = z.b;
        quorvel::open_ends(z.a, z.b, l, u);
        const bool low = z.a != -INFINITY, high = z.b != INFINITY;
        if (!quorvel::certify(z.a, z.b, z.M, z.ok, d, low ? F::div(x, a) : 0.0,
                              high ? F::div(x, b) : 0.0)) {
            ++t.plain;
            continue;
        }
        const double r = quorvel::bisect(x, d, F::div, l, u, precision, evaluations);
        t.searches.push_back({x, d, l, u, r, evaluations});
        t.midpoints += evaluations;
        if (low)
            t.certificates.push_back({x, a});
        if (high)
            t.certificates.push_back({x, b});
    }
    for (size_t i = 0; i < t.searches.size(); ++i)  // every search
        t.order.push_back(i);
    std::stable_sort(t.order.begin(), t.order.end(), [&](size_t i, size_t j) {
        return t.searches[i].midpoints < t.searches[j].midpoints;
    });
    return t;
}

bool same(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Nanoseconds of run() per input: run() does the work of `passes` passes
// over the table's inputs.
template <class Run>
double ns_per(long passes, const Table &t, Run run) {
    const long count = passes * long(t.inputs.size());
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(count);
}

// Whole passes over a table of n inputs that make at least `inputs` inputs.
long passes_for(long inputs, size_t n) { return std::max(1L, (inputs + long(n) - 1) / long(n)); }

// Batch<F> over all inputs, `passes` times: ns per input.
template <class F>
double batch(const Table &t, double (*kernel)(double, double, double), long passes,
             std::vector<double> &out) {
    const size_t n = t.inputs.size();
    return ns_per(passes, t, [&] {
        for (long p = 0; p < passes; ++p) {  // whole passes over the table
            Batch<F> b(kernel);
            for (size_t i = 0; i < n; ++i)
                b.push(t.inputs[i].x, t.inputs[i].d, precision, reinterpret_cast<char *>(&out[i]));
            b.flush();
        }
    });
}

// f(0), f(1), ..., f(count - 1), each index a constant: arrays that only
// constants index are kept in registers, where a loop over them (which -O2
// leaves a loop) keeps them in memory, each pass storing and loading them.
template <class Fn, int... j>
QUORVEL_ALWAYS_INLINE void each_of(Fn &f, std::integer_sequence<int, j...>) {
    (f(std::integral_constant<int, j>()), ...);
}
template <int count, class Fn>
QUORVEL_ALWAYS_INLINE void each(Fn &&f) {
    each_of(f, std::make_integer_sequence<int, count>());
}

// The lane replay of the bound over the table's searches, `passes` times:
// ns per input.  The searches run in batches of Batch's lane count, in
// `groups` vectors of W::width lanes side by side, each lane from [l, u]
// with its decisions taken from its result r, frozen once its width is
// precision or less.  The table is ordered by the number of midpoints, so
// that the lanes of a batch end together: the work of lanes that take the
// next input as soon as they end, without the cost of taking it.  The
// midpoint of each lane's last bracket goes to out.
template <int groups>
double lane_replay(const Table &t, long passes, std::vector<double> &out) {
    constexpr int width = W::width, lanes = groups * width;
    const std::vector<Search> &s = t.searches;
    const size_t n = s.size();
    const W::vec half = W::splat(0.5), prec = W::splat(precision);
    return ns_per(passes, t, [&] {
        for (long p = 0; p < passes; ++p) {  // whole passes over the table
            for (size_t first = 0; first < n; first += lanes) {  // every batch
                double L[lanes], U[lanes], R[lanes];
                int go[groups] = {};
                for (int k = 0; k < lanes; ++k) {  // the lanes, idle past the table's end
                    const size_t i = first + k;
                    const bool used = i < n;
                    L[k] = used ? s[t.order[i]].l : 0.0, U[k] = used ? s[t.order[i]].u : 0.0;
                    R[k] = used ? s[t.order[i]].r : 0.0;
                    go[k / width] |= int(used) << (k % width);
                }
                W::vec l[groups], u[groups], r[groups];
                W::mask on[groups];
                each<groups>([&](auto j) {
                    l[j] = W::load(L + width * j), u[j] = W::load(U + width * j);
                    r[j] = W::load(R + width * j), on[j] = W::from_bits(go[j]);
                });
                // Why it ends: every lane's bracket halves each pass (Batch's
                // argument), so every lane is off within 52 passes.
                for (;;) {
                    W::mask live = on[0];
                    each<groups>([&](auto j) { live = W::either(live, on[j]); });
                    if (!W::any(live))
                        break;
                    each<groups>([&](auto j) {
                        const W::vec m = W::mul(W::add(l[j], u[j]), half);
                        const W::mask up = W::gt(m, r[j]);
                        u[j] = W::select(W::both(on[j], up), m, u[j]);
                        l[j] = W::select(W::but_not(on[j], up), m, l[j]);
                        on[j] = W::both(on[j], W::gt(W::sub(u[j], l[j]), prec));
                    });
                }
                each<groups>([&](auto j) {
                    W::store(L + width * j, l[j]), W::store(U + width * j, u[j]);
                });
                for (int k = 0; k < lanes && first + k < n; ++k)  // the lanes in use
                    out[t.order[first + k]] = (L[k] + U[k]) * 0.5;
            }
        }
    });
}

// The certificates of the table, `passes` times, as independent
// evaluations: ns per input.
// Where the form's lanes have the integer operations of the lanes' log,
// the certificates run on the lanes at once, as Batch runs them.
template <class F>
double certificates(const Table &t, long passes, std::vector<double> &sink) {
    const size_t n = t.certificates.size();
    if constexpr (W::integer_lanes) {
        const size_t whole = n / W::width * W::width;
        std::vector<double> xs(n), ms(n);
        for (size_t i = 0; i < n; ++i)  // every certificate
            xs[i] = t.certificates[i].x, ms[i] = t.certificates[i].m;
        return ns_per(passes, t, [&] {
            for (long p = 0; p < passes; ++p) {  // whole passes over the table
                for (size_t i = 0; i < whole; i += W::width)
                    W::store(&sink[i], F::divergence(W::value{W::load(&xs[i])},
                                                     W::value{W::load(&ms[i])}).v);
                for (size_t i = whole; i < n; ++i)  // the last few
                    sink[i] = F::div(xs[i], ms[i]);
            }
        });
    }
    return ns_per(passes, t, [&] {
        for (long p = 0; p < passes; ++p)  // whole passes over the table
            for (size_t i = 0; i < n; ++i)
                sink[i] = F::div(t.certificates[i].x, t.certificates[i].m);
    });
}

// The one-input kernel over all inputs, one call after another: ns per
// input.
double one_kernel(const Table &t, double (*kernel)(double, double, double), long passes,
                  std::vector<double> &out) {
    const size_t n = t.inputs.size();
    return ns_per(passes, t, [&] {
        for (long p = 0; p < passes; ++p)  // whole passes over the table
            for (size_t i = 0; i < n; ++i)
                out[i] = kernel(t.inputs[i].x, t.inputs[i].d, precision);
    });
}

// The one-input replay of the searches from their known results: ns per
// input.
template <class F>
double one_replay(const Table &t, long passes, std::vector<double> &out) {
    const size_t n = t.searches.size();
    return ns_per(passes, t, [&] {
        for (long p = 0; p < passes; ++p)  // whole passes over the table
            for (size_t i = 0; i < n; ++i) {
                const Search &e = t.searches[i];
                // no midpoint equals r (see the top), so up() is never called
                out[i] = quorvel::bisect_ahead(e.l, e.u, precision, e.r, e.r,
                                               [&](double m) { return F::div(e.x, m) > e.d; });
            }
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) * 0.5;
}

struct Options {
    long inputs = 1L << 16;
    int repeat = 5;
    bool one = false;
};

// Every measurement of one index on one kind of input, and its lines.
template <class F>
void measure(const char *index, const char *kind, const std::vector<Input> &in,
             double (*kernel)(double, double, double), const Options &o) {
    const Table t = table<F>(in, kernel);
    const size_t all = t.inputs.size(), n = t.searches.size();
    if (all == 0)
        return;
    const long passes = passes_for(o.inputs, all);
    constexpr int groups = Batch<F>::lanes / W::width > 0 ? Batch<F>::lanes / W::width : 1;
    std::vector<double> out(all), sink(t.certificates.size() + 1);
    std::vector<double> tb, tr, tc, tk, to;
    long wrong_batch = 0, wrong_replay = 0, wrong_one = 0;
    for (int round = -1; round < o.repeat; ++round) {  // round -1 warms up
        std::fill(out.begin(), out.end(), NAN);
        const double b = batch<F>(t, kernel, passes, out);
        for (size_t i = 0; i < all; ++i)
            wrong_batch += !same(out[i], t.inputs[i].kernel);
        std::fill(out.begin(), out.end(), NAN);
        const double r = lane_replay<groups>(t, passes, out);
        for (size_t i = 0; i < n; ++i)
            wrong_replay += !same(out[i], t.searches[i].r);
        const double c = certificates<F>(t, passes, sink);
        double k = 0, q = 0;
        if (o.one) {
            k = one_kernel(t, kernel, passes, out);
            for (size_t i = 0; i < all; ++i)
                wrong_one += !same(out[i], t.inputs[i].kernel);
            q = one_replay<F>(t, passes, out);
            for (size_t i = 0; i < n; ++i)
                wrong_one += !same(out[i], t.searches[i].r);
        }
        if (round < 0)
            continue;
        tb.push_back(b), tr.push_back(r), tc.push_back(c);
        tk.push_back(k), to.push_back(q);
    }
    printf("batch %s %s %zu %zu %ld %.3f %.3f %.3f %.3f\n", index, kind, all, n, t.plain,
           n ? double(t.midpoints) / double(n) : 0.0, median(tb), median(tr), median(tc));
    if (o.one)
        printf("one %s %s %.3f %.3f %.3f\n", index, kind, median(tk), median(to), median(tc));
    const long wrong[] = {wrong_batch, wrong_replay, wrong_one};
    const char *what[] = {"batch", "replay", "one-input"};
    for (int w = 0; w < 3; ++w)
        if (wrong[w])
            printf("mismatch %s %s %s %ld\n", index, kind, what[w], wrong[w]);
}

std::vector<Input> inputs(const std::vector<std::string> &lines, const char *kind,
                          const char *family) {
    std::vector<Input> in;
    char k[32], f[32], xs[64], ds[64];
    for (const std::string &line : lines)  // every line of the file
        if (sscanf(line.c_str(), "%31s %31s %63s %63s", k, f, xs, ds) == 4 &&
            strcmp(k, kind) == 0 && strcmp(f, family) == 0)
            in.push_back({strtod(xs, nullptr), strtod(ds, nullptr), 0.0});
    return in;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s INPUTS [--inputs N] [--repeat R] [--one]\n", argv[0]);
        return 2;
    }
    Options o;
    for (int i = 2; i < argc; ++i) {  // the options
        if (strcmp(argv[i], "--inputs") == 0 && i + 1 < argc)
            o.inputs = std::max(1L, atol(argv[++i]));
        else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            o.repeat = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--one") == 0)
            o.one = true;
    }
    FILE *f = fopen(argv[1], "r");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<std::string> lines;
    char line[256];
    while (fgets(line, sizeof line, f))  // to the end of the file
        lines.push_back(line);
    fclose(f);
    printf("form %s %d %d\n", W::name, W::width, Batch<quorvel::BernFamily>::lanes);
    for (const char *kind : {"recorded", "synthetic"}) {
        const std::vector<Input> bern = inputs(lines, kind, "Bern"),
                                 poisson = inputs(lines, kind, "Poisson"),
                                 expo = inputs(lines, kind, "Exp");
        measure<quorvel::BernFamily>("klucbBern", kind, bern, _klucbBern, o);
        measure<quorvel::PoissonFamily>("klucbPoisson", kind, poisson, _klucbPoisson, o);
        measure<quorvel::ExpFamily>("klucbExp", kind, expo, _klucbExp, o);
        measure<quorvel::ExpFamily>("klucbGamma", kind, expo, _klucbGamma, o);
        measure<quorvel::LowerBern>("kllcbBern", kind, bern, _kllcbBern, o);
        measure<quorvel::LowerPoisson>("kllcbPoisson", kind, poisson, _kllcbPoisson, o);
        measure<quorvel::LowerExp>("kllcbExp", kind, expo, _kllcbExp, o);
        fflush(stdout);
    }
    return 0;
}
