// The one-input index kernels against their bound, in one run: for each
// family and kind of input (recorded, synthetic), ns per call of
//   kernel  the certified search as the exported kernel runs it;
//   bound   the replay against zones found beforehand (the root known) with
//           the two certificates evaluated beside it, as the kernel does;
//   +brackets  the bound with the brackets computed in each call;
//   +zone      the bound with the root and its zone computed in each call
//              (the brackets known);
//   zone    the root estimate and its zone alone;
//   replay  the replay alone, against the same known zones;
// and the ratio kernel / bound.  Inputs cycle through a table, so that no
// call sees constants and no branch learns one search.  Figures are printed,
// never judged.
//
//   c++ -O3 -std=c++17 -ffp-contract=off -fno-fast-math -fno-math-errno
//       bench/one_input_bench.cpp -o one_input_bench && ./one_input_bench
// (from the top of the checkout, where bench/recorded_inputs.txt lies, or
// with QUORVEL_RECORDED naming it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels/certified.hpp"
#include "index_inputs.hpp"

using namespace quorvel;

namespace {

constexpr double precision = 1e-6;
volatile double sink;

// The best of several rounds of ns per call of body(i) over the table of n.
template <class Body>
double ns_per_call(size_t n, Body body) {
    using clock = std::chrono::steady_clock;
    double best = 1e300;
    const size_t calls = 1 << 20;
    for (int round = 0; round < 9; ++round) {
        double acc = 0.0;
        size_t i = 0;
        const auto t0 = clock::now();
        for (size_t c = 0; c < calls; ++c) {
            acc += body(i);
            i = i + 1 == n ? 0 : i + 1;
        }
        const auto t1 = clock::now();
        sink = acc;
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
    }
    return best;
}

struct Known {
    double x, d, l, u, a, b, M;
};

// The replay with its two certificates beside it, as certified() runs them,
// over the known zones; with the brackets (Brackets) or the root and its zone
// (Root) computed in each call instead of read.
template <class F, bool Brackets, bool Root>
double bound_of(const std::vector<Known> &k) {
    long evaluations = 0, steps = 0;
    return ns_per_call(k.size(), [&](size_t i) {
        const Known &e = k[i];
        const double l = Brackets ? F::lower(e.x, e.d) : e.l, u = Brackets ? F::upper(e.x, e.d) : e.u;
        Zone z = Root ? zone<F>(e.x, e.d, l, u, precision, steps) : Zone{e.a, e.b, e.M, true};
        const double a = z.a, b = z.b;
        open_ends(z.a, z.b, l, u);
        const double r = replay<F>(e.x, e.d, l, u, precision, z, evaluations);
        const bool low = z.a != -INFINITY, high = z.b != INFINITY;
        return certify(z.a, z.b, z.M, z.ok, e.d, low ? F::div(e.x, a) : 0.0,
                       high ? F::div(e.x, b) : 0.0)
                   ? r
                   : 0.0;
    });
}

template <class F>
void row(const char *name, const char *kind, const Inputs &in) {
    std::vector<Known> k;
    for (size_t j = 0; j < in.x.size(); ++j) {
        const double x = in.x[j], d = in.d[j], l = F::lower(x, d), u = F::upper(x, d);
        if (!takes<F>(x, d, l, u, precision))
            continue;
        long steps = 0;
        Zone z = zone<F>(x, d, l, u, precision, steps);
        const double a = z.a, b = z.b;
        open_ends(z.a, z.b, l, u);
        if (!certify(z.a, z.b, z.M, z.ok, d, F::div(x, a), F::div(x, b)))
            continue;
        k.push_back({x, d, l, u, a, b, z.M});
    }
    const double kernel = ns_per_call(in.x.size(), [&](size_t i) {
        return certified<F>(in.x[i], in.d[i], precision);
    });
    const double zone_ns = ns_per_call(in.x.size(), [&](size_t i) {
        long steps = 0;
        const double x = in.x[i], d = in.d[i];
        const Zone z = zone<F>(x, d, F::lower(x, d), F::upper(x, d), precision, steps);
        return z.a + z.b;
    });
    long evaluations = 0;
    const double replay_ns = ns_per_call(k.size(), [&](size_t i) {
        const Known &e = k[i];
        Zone z{e.a, e.b, e.M, true};
        open_ends(z.a, z.b, e.l, e.u);
        return replay<F>(e.x, e.d, e.l, e.u, precision, z, evaluations);
    });
    const double bound = bound_of<F, false, false>(k), bound_lu = bound_of<F, true, false>(k),
                 bound_root = bound_of<F, false, true>(k);
    std::printf("| %-12s | %-9s | %7.1f | %7.1f | %5.2f | %9.1f | %7.1f | %7.1f | %7.1f |\n", name,
                kind, kernel, bound, kernel / bound, bound_lu, bound_root, zone_ns, replay_ns);
}

template <class F>
void family(const char *name, const Inputs &rec, const Inputs &syn) {
    row<F>(name, "recorded", rec);
    row<F>(name, "synthetic", syn);
}

}  // namespace

int main() {
    const Inputs bern = recorded("Bern"), poisson = recorded("Poisson"), expo = recorded("Exp");
    const Inputs sbern = synthetic(true, 5, 4096), smean = synthetic(false, 6, 4096);
    std::printf("ns per call, precision %g\n\n", precision);
    std::printf("| index        | inputs    |  kernel |   bound | ratio | +brackets |   +zone |"
                "    zone |  replay |\n");
    std::printf("|--------------|-----------|---------|---------|-------|-----------|---------|"
                "---------|---------|\n");
    family<BernFamily>("klucbBern", bern, sbern);
    family<PoissonFamily>("klucbPoisson", poisson, smean);
    family<ExpFamily>("klucbExp", expo, smean);
    family<LowerBern>("kllcbBern", bern, sbern);
    family<LowerPoisson>("kllcbPoisson", poisson, smean);
    family<LowerExp>("kllcbExp", expo, smean);
    return 0;
}
