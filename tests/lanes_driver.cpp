// Drives the batched search of kernels/batch.hpp and the one-input search
// (its replay, bisect_ahead in bisect.hpp, rides on the lanes too) in
// whichever lane forms the build chose (lanes.hpp: the two-lane vec of the
// replay, and the widest form the compiler targets for the batch) over random and special
// inputs of every batched family: each batched result against the one-input
// kernel, and each one-input result, upper and lower, against the plain
// bisection.  Prints the number of results compared, the number whose bits
// differ, a digest of all the results, and the batch's form.
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <vector>

#include "batch.hpp"
#include "quorvel.h"

using namespace quorvel;

static uint64_t bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// The digest of the results: every NaN counts as one, since the sign of a NaN
// that an operation makes is the processor's (set on x86-64, clear on
// aarch64), not the kernels'.
static uint64_t mix(uint64_t digest, double r) {
    return (digest ^ (r != r ? 0x7ff8000000000000ull : bits(r))) * 0x100000001b3ull;
}

template <class F>
static void family(double (*kernel)(double, double, double), const std::vector<double> &x,
                   const std::vector<double> &d, const std::vector<double> &p, long &count,
                   long &wrong, uint64_t &digest) {
    std::vector<double> out(x.size());
    Batch<F> batch(kernel);
    for (size_t i = 0; i < x.size(); ++i)
        batch.push(x[i], d[i], p[i], reinterpret_cast<char *>(&out[i]));
    batch.flush();
    for (size_t i = 0; i < x.size(); ++i) {
        wrong += bits(out[i]) != bits(kernel(x[i], d[i], p[i]));
        digest = mix(digest, out[i]);
    }
    count += static_cast<long>(x.size());
}

// The one-input kernel of a family, upper or lower, against its plain bisection.
template <class F>
static void one_input(double (*kernel)(double, double, double), const std::vector<double> &x,
                      const std::vector<double> &d, const std::vector<double> &p, long &count,
                      long &wrong, uint64_t &digest) {
    for (size_t i = 0; i < x.size(); ++i) {
        long evaluations = 0;
        const double r = kernel(x[i], d[i], p[i]);
        wrong += bits(r) != bits(plain<F>(x[i], d[i], p[i], evaluations));
        digest = mix(digest, r);
    }
    count += static_cast<long>(x.size());
}

int main(int argc, char **argv) {
    const long n = argc > 1 ? atol(argv[1]) : 200000;
    const double special[] = {0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1e-300, 1e-15,
                              1e-6, 0.5, 1 - 1e-15, 1.0, 2.0, 30.0, 1e6, 1e300,
                              1.7976931348623157e308, INFINITY, -1.0, -INFINITY, NAN};
    const int ns = sizeof special / sizeof *special;
    std::mt19937_64 g(20261223);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x, d, p, xs;
    // every triple of special doubles, then bandit-like inputs
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j)
            for (int k = 0; k < ns; ++k)
                x.push_back(special[i]), d.push_back(special[j]), p.push_back(special[k]);
    for (long i = 0; i < n; ++i) {
        x.push_back(unit(g));
        d.push_back(quorvel::crmath::log(2.0 + double(g() % 100000)) / (1.0 + double(g() % 10000)));
        p.push_back(i % 7 == 0 ? 1e-12 : 1e-6);
    }
    for (double v : x)
        xs.push_back(v * 20);
    long count = 0, wrong = 0;
    uint64_t digest = 0xcbf29ce484222325ull;
    family<BernFamily>(_klucbBern, x, d, p, count, wrong, digest);
    family<PoissonFamily>(_klucbPoisson, xs, d, p, count, wrong, digest);
    family<ExpFamily>(_klucbExp, xs, d, p, count, wrong, digest);
    one_input<BernFamily>(_klucbBern, x, d, p, count, wrong, digest);
    one_input<PoissonFamily>(_klucbPoisson, xs, d, p, count, wrong, digest);
    one_input<ExpFamily>(_klucbExp, xs, d, p, count, wrong, digest);
    one_input<LowerBern>(_kllcbBern, x, d, p, count, wrong, digest);
    one_input<LowerPoisson>(_kllcbPoisson, xs, d, p, count, wrong, digest);
    one_input<LowerExp>(_kllcbExp, xs, d, p, count, wrong, digest);
    // exponential means whose bracket ends come near the largest doubles,
    // where the one-input replay leaves the lanes for the plain loop
    std::vector<double> xb, db, pb;
    for (long i = 0; i < n / 10; ++i) {
        xb.push_back(quorvel::crmath::exp(100.0 + 130.0 * unit(g)));
        db.push_back(300.0 + 200.0 * unit(g));
        pb.push_back(1e-6);
    }
    one_input<ExpFamily>(_klucbExp, xb, db, pb, count, wrong, digest);
    one_input<LowerExp>(_kllcbExp, xb, db, pb, count, wrong, digest);
    printf("%ld %ld %016" PRIx64 " %s\n", count, wrong, digest, lanes::wide::name);
    return 0;
}
