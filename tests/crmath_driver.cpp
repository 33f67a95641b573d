// Runs the correctly rounded functions (crmath.hpp) for test_crmath.py and
// bench/crmath_check.py, doubles in hexadecimal:
//   random F COUNT SEED     COUNT arguments spread over F's range by exponent:
//                           one line "x y fast" each (fast: 1 where the fast
//                           path decided), then "slow S" (how many did not)
//   accurate F COUNT SEED   the same arguments (at the same seed), each
//                           through the accurate path alone: "x y"
//   versus F START COUNT    COUNT consecutive doubles from START (away from
//                           zero): every fast-path result against the
//                           accurate path's; "count C slow S wrong W" and the
//                           first wrong argument, if any
//   values F X...           "x y" for each argument given
//   switch COUNT SEED       the unqualified calls inside namespace quorvel,
//                           through crmath_switch.hpp, against crmath's and
//                           the C runtime's, over COUNT random arguments per
//                           function: "count C differ D runtime R"
//   lanes F COUNT SEED      the two-lane form against the one-argument form on
//                           COUNT random arguments and the special values:
//                           "count C differ D"
//   wide F COUNT SEED       log's or exp's form on the widest lanes the driver is
//                           compiled for, the same way, and arguments near
//                           the edges of the quick path's cells and domain:
//                           "count C differ D form NAME" (NAME none where the
//                           lanes have no integer operations, and no form)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crmath.hpp"
#include "crmath_switch.hpp"

namespace cr = quorvel::crmath;
namespace d = quorvel::crmath::detail;

struct Function {
    const char *name;
    double (*f)(double);
    bool (*fast)(double, double &);
    double (*accurate)(double);  // its domain: where the fast path can fail
    int lo, hi;                  // the exponents of random arguments
    double min, max;             // and their range
    bool negative;               // both signs
    quorvel::lanes::vec (*lane)(quorvel::lanes::vec);  // the two-lane form
};

static double sinh_acc(double x) { return x < 0 ? -d::sinh_accurate(-x) : d::sinh_accurate(x); }
static double asinh_acc(double x) { return x < 0 ? -d::asinh_accurate(-x) : d::asinh_accurate(x); }

static const Function kFunctions[] = {
    {"log", cr::log, d::log_fast, d::log_accurate, -1074, 1023, 0, INFINITY, false, cr::log},
    {"exp", cr::exp, d::exp_fast, d::exp_accurate, -54, 9, -746, 710, true, cr::exp},
    {"log1p", cr::log1p, d::log1p_fast, d::log1p_accurate, -54, 1023, -1, INFINITY, true, cr::log1p},
    {"expm1", cr::expm1, d::expm1_fast, d::expm1_accurate, -54, 9, -38, 710, true, cr::expm1},
    {"sinh", cr::sinh, d::sinh_fast, sinh_acc, -26, 9, -711, 711, true, cr::sinh},
    {"asinh", cr::asinh, d::asinh_fast, asinh_acc, -26, 1023, -INFINITY, INFINITY, true, cr::asinh},
};

// as a kernel header calls them
namespace quorvel {
namespace probe {
inline double call(int f, double x) {
    switch (f) {
    case 0: return log(x);
    case 1: return exp(x);
    case 2: return log1p(x);
    case 3: return expm1(x);
    case 4: return sinh(x);
    default: return asinh(x);
    }
}
}  // namespace probe
}  // namespace quorvel
static double (*const kRuntime[])(double) = {::log, ::exp, ::log1p, ::expm1, ::sinh, ::asinh};

static uint64_t state;
static uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
// 2^E m, E uniform over [lo, hi], m uniform in [1, 2), within [min, max]
static double argument(const Function &F) {
    for (;;) {
        const uint64_t u = next(), v = next();
        const int E = F.lo + (int)(v % (uint64_t)(F.hi - F.lo + 1));
        double x = d::scale2(1.0 + (double)(u >> 12) * 0x1p-52, E);
        if (F.negative && (v >> 63)) x = -x;
        if (x > F.min && x < F.max && x != 0) return x;
    }
}

static const Function *find(const char *name) {
    for (const Function &F : kFunctions)
        if (!strcmp(F.name, name)) return &F;
    fprintf(stderr, "no function %s\n", name);
    exit(2);
}

int main(int argc, char **argv) {
    if (argc == 4 && !strcmp(argv[1], "switch")) {
        const long n = atol(argv[2]);
        state = strtoull(argv[3], nullptr, 10);
        long differ = 0, runtime = 0, count = 0;
        for (int f = 0; f < 6; ++f)
            for (long i = 0; i < n; ++i, ++count) {
                const double x = argument(kFunctions[f]), y = quorvel::probe::call(f, x);
                differ += d::bits_of(y) != d::bits_of(kFunctions[f].f(x));
                runtime += y != kRuntime[f](x);
            }
        printf("count %ld differ %ld runtime %ld\n", count, differ, runtime);
        return 0;
    }
    if (argc < 3) return 2;
    const Function &F = *find(argv[2]);
    if (!strcmp(argv[1], "random") || !strcmp(argv[1], "accurate")) {
        const long n = atol(argv[3]);
        state = strtoull(argv[4], nullptr, 10);
        const bool acc = argv[1][0] == 'a';
        long slow = 0;
        for (long i = 0; i < n; ++i) {
            const double x = argument(F);
            double y;
            if (acc) {
                printf("%a %a\n", x, F.accurate(x));
                continue;
            }
            const bool fast = F.fast(x, y);
            slow += !fast;
            printf("%a %a %d\n", x, F.f(x), fast);
        }
        if (!acc) printf("slow %ld\n", slow);
    } else if (!strcmp(argv[1], "versus")) {
        uint64_t u = d::bits_of(strtod(argv[3], nullptr));
        const long n = atol(argv[4]);
        long slow = 0, wrong = 0;
        double first = 0;
        for (long i = 0; i < n; ++i, ++u) {
            const double x = d::from_bits(u);
            double y;
            if (!F.fast(x, y)) { ++slow; continue; }
            const double z = F.accurate(x);
            if (d::bits_of(y) != d::bits_of(z) && !wrong++) first = x;
        }
        printf("count %ld slow %ld wrong %ld first %a\n", n, slow, wrong, first);
    } else if (!strcmp(argv[1], "lanes")) {
        const long n = atol(argv[3]);
        state = strtoull(argv[4], nullptr, 10);
        std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, NAN, 5e-324, 0x1p-1022, 0x1.fffffffffffffp+1023};
        for (long i = 0; i < n; ++i) xs.push_back(argument(F));
        xs.push_back(1.0);
        long differ = 0;
        for (size_t i = 0; i + 1 < xs.size(); i += 2) {
            double y[2];
            quorvel::lanes::store(y, F.lane(quorvel::lanes::load(&xs[i])));
            for (int k = 0; k < 2; ++k) {
                const double z = F.f(xs[i + k]);
                differ += d::bits_of(y[k]) != d::bits_of(z) && !(y[k] != y[k] && z != z);
            }
        }
        printf("count %zu differ %ld\n", xs.size() / 2 * 2, differ);
    } else if (!strcmp(argv[1], "wide") && (!strcmp(F.name, "log") || !strcmp(F.name, "exp"))) {
        const long n = atol(argv[3]);
        state = strtoull(argv[4], nullptr, 10);
#if defined(QUORVEL_INTEGER_LANES)
        namespace w = quorvel::lanes::wide;
        const bool is_log = !strcmp(F.name, "log");
        std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, NAN, 5e-324, 0x1p-1022,
                                  0x0.fffffffffffffp-1022, 0x1.fffffffffffffp+1023, 1 - 0x1p-10,
                                  0x1.ff7ffffffffffp-1, 1 + 0x1p-9, 1 + 0x1p-9 - 0x1p-52, 1 - 0x1p-53, 1 + 0x1p-52,
                                  708.0, 708.0 + 0x1p-43, -708.0, -708.0 - 0x1p-43, 0x1p-54, -0x1p-54,
                                  0x1.fffffffffffffp-55, -708.3964185322641, -708.39641853226408, 709.78, -745.2};
        for (long i = 0; i < n; ++i) xs.push_back(argument(F));
        for (long i = 0; i < n / 4; ++i) {
            if (is_log) {
                // near 1, and across the table's cells (bits 43..51 of the offset bits)
                xs.push_back(1.0 + (double)(int64_t)(next() % 4096 - 2048) * 0x1p-19);
                xs.push_back(d::from_bits(0x3fe6a00000000000ull + (next() % 1024) * (1ull << 43) +
                                          next() % 3 - 1 + (next() % 64) * (1ull << 52)));
            } else {
                // near the ends of the quick path's domain, and its subnormal results
                xs.push_back((next() & 1 ? 1.0 : -1.0) * (708.0 + (double)(int64_t)(next() % 64 - 32) * 0x1p-43));
                xs.push_back(-708.0 - (double)(next() % 100000) * 0x1p-12);
                xs.push_back((next() & 1 ? 1.0 : -1.0) * d::from_bits(0x3c90000000000000ull + next() % 64 - 32));
            }
        }
        while (xs.size() % w::width) xs.push_back(2.0);
        long differ = 0;
        for (size_t i = 0; i < xs.size(); i += w::width) {
            double y[w::width];
            const w::value v{w::load(&xs[i])};
            w::store(y, (is_log ? cr::log(v) : cr::exp(v)).v);
            for (int k = 0; k < w::width; ++k) {
                const double z = F.f(xs[i + k]);
                differ += d::bits_of(y[k]) != d::bits_of(z) && !(y[k] != y[k] && z != z);
            }
        }
        printf("count %zu differ %ld form %s\n", xs.size(), differ, w::name);
#else
        (void)n;
        printf("count 0 differ 0 form none\n");
#endif
    } else if (!strcmp(argv[1], "values")) {
        for (int i = 3; i < argc; ++i) {
            const double x = strtod(argv[i], nullptr);
            printf("%a %a\n", x, F.f(x));
        }
    } else {
        return 2;
    }
    return 0;
}
