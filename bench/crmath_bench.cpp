// The correctly rounded functions (kernels/crmath.hpp) against the C
// runtime's, in one run: nanoseconds per call, as throughput (independent
// calls over an array) and latency (each argument depending on the previous
// result), and the share of arguments that take the accurate path, with
// that path's own cost.  Build and run:
//   g++ -std=c++17 -O2 $(cat cmake/fp-flags.txt) -Ikernels bench/crmath_bench.cpp -o /tmp/crb && /tmp/crb
#include <math.h>
#include <stdio.h>
#include <stdint.h>

#include <chrono>
#include <vector>

#include "crmath.hpp"

namespace cr = quorvel::crmath;
namespace d = quorvel::crmath::detail;

static uint64_t state = 12345;
static double uniform() {  // [0, 1), splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (double)((z ^ (z >> 31)) >> 11) * 0x1p-53;
}

struct Case {
    const char *name, *range;
    double (*mine)(double);
    double (*libc)(double);
    bool (*fast)(double, double &);
    double (*accurate)(double);
    double lo, hi;  // arguments lo + (hi - lo) u, or exp(lo + (hi - lo) u) if log_scale
    bool log_scale;
};

static double libc_log(double x) { return log(x); }
static double libc_exp(double x) { return exp(x); }
static double libc_log1p(double x) { return log1p(x); }
static double libc_expm1(double x) { return expm1(x); }
static double libc_sinh(double x) { return sinh(x); }
static double libc_asinh(double x) { return asinh(x); }
static double acc_sinh(double x) { return d::sinh_accurate(fabs(x)); }
static double acc_asinh(double x) { return d::asinh_accurate(fabs(x)); }

static const Case kCases[] = {
    {"log", "(1e-3, 8)", cr::log, libc_log, d::log_fast, d::log_accurate, -6.9, 2.08, true},
    {"log", "e^(-700 .. 700)", cr::log, libc_log, d::log_fast, d::log_accurate, -700, 700, true},
    {"exp", "(-300, 340)", cr::exp, libc_exp, d::exp_fast, d::exp_accurate, -300, 340, false},
    {"exp", "(-1, 1)", cr::exp, libc_exp, d::exp_fast, d::exp_accurate, -1, 1, false},
    {"log1p", "(-0.5, 1)", cr::log1p, libc_log1p, d::log1p_fast, d::log1p_accurate, -0.5, 1, false},
    {"log1p", "e^(-30 .. 30)", cr::log1p, libc_log1p, d::log1p_fast, d::log1p_accurate, -30, 30, true},
    {"expm1", "(-0.5, 0.5)", cr::expm1, libc_expm1, d::expm1_fast, d::expm1_accurate, -0.5, 0.5, false},
    {"expm1", "(-30, 30)", cr::expm1, libc_expm1, d::expm1_fast, d::expm1_accurate, -30, 30, false},
    {"sinh", "(-5, 5)", cr::sinh, libc_sinh, d::sinh_fast, acc_sinh, -5, 5, false},
    {"asinh", "e^(-20 .. 20)", cr::asinh, libc_asinh, d::asinh_fast, acc_asinh, -20, 20, true},
};

template <class F> static double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    const int n = 1 << 16, reps = 40;
    printf("%-6s %-16s %9s %9s %6s %9s %9s %6s %10s %9s %10s\n", "", "arguments", "thr ns", "libc", "ratio",
           "lat ns", "libc", "ratio", "slow share", "slow ns", "differ from libc");
    for (const Case &c : kCases) {
        std::vector<double> xs(n);
        for (double &x : xs) {
            const double t = c.lo + (c.hi - c.lo) * uniform();
            x = c.log_scale ? exp(t) : t;
        }
        volatile double sink = 0;
        auto throughput = [&](double (*f)(double)) {
            double best = 1e30;
            for (int r = 0; r < 5; ++r)
                best = fmin(best, seconds([&] {
                    double s = 0;
                    for (int k = 0; k < reps; ++k)
                        for (int i = 0; i < n; ++i) s += f(xs[i]);
                    sink = s;
                }));
            return best / ((double)n * reps) * 1e9;
        };
        // each argument depends on the previous result (times zero: not folded
        // without -ffast-math, as 0 * inf and 0 * NaN are NaN)
        auto latency = [&](double (*f)(double)) {
            double best = 1e30;
            for (int r = 0; r < 5; ++r)
                best = fmin(best, seconds([&] {
                    double y = 0;
                    for (int k = 0; k < reps; ++k)
                        for (int i = 0; i < n; ++i) y = f(xs[i] + y * 0.0);
                    sink = y;
                }));
            return best / ((double)n * reps) * 1e9;
        };
        const double tm = throughput(c.mine), tl = throughput(c.libc);
        const double lm = latency(c.mine), ll = latency(c.libc);
        // the slow-path share and the results that differ from the runtime's,
        // over 2^20 further arguments
        long slow = 0, differ = 0;
        const int m = 1 << 20;
        for (int i = 0; i < m; ++i) {
            const double t = c.lo + (c.hi - c.lo) * uniform(), x = c.log_scale ? exp(t) : t;
            double y;
            slow += !c.fast(x, y);
            differ += c.mine(x) != c.libc(x);
        }
        // the accurate path alone, on the first 2000 arguments
        const double ts = seconds([&] {
            double s = 0;
            for (int i = 0; i < 2000; ++i) s += c.accurate(xs[i]);
            sink = s;
        }) / 2000 * 1e9;
        printf("%-6s %-16s %9.2f %9.2f %6.2f %9.2f %9.2f %6.2f %10.2g %9.0f %4ld/%d\n", c.name, c.range, tm, tl, tm / tl,
               lm, ll, lm / ll, (double)slow / m, ts, differ, m);
    }
    // log on two lanes (crmath.hpp's lane form) against the one-argument
    // form, throughput over the first case's arguments
    {
        std::vector<double> xs(1 << 16), ys(1 << 16);
        for (double &x : xs) x = exp(-6.9 + 8.98 * uniform());
        auto run = [&](bool two) {
            double best = 1e30;
            for (int r = 0; r < 5; ++r)
                best = fmin(best, seconds([&] {
                    for (int k = 0; k < 40; ++k) {
                        if (two)
                            for (size_t i = 0; i < xs.size(); i += 2)
                                quorvel::lanes::store(&ys[i], cr::log(quorvel::lanes::load(&xs[i])));
                        else
                            for (size_t i = 0; i < xs.size(); ++i) ys[i] = cr::log(xs[i]);
                    }
                }));
            return best / (40.0 * xs.size()) * 1e9;
        };
        const double one = run(false), two = run(true);
        printf("log on two lanes: %.2f ns per result, one argument at a time %.2f (ratio %.2f)\n", two, one, two / one);
    }
    return 0;
}
