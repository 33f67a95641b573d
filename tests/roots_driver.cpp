// Prints the root estimates of the certified search (certified.hpp) for the
// checks of test_roots.py, one per line, doubles in hexadecimal:
//   g SIGN D V STEPS        g_root over a grid of D on both sides of 1
//   b P D TOL Q STEPS       BernFamily::halley_root with no start given
//   c X D PRECISION STEPS FAILED
//                           certified<BernFamily> at means below 2^-40 (or
//                           within 2^-40 of 1, for the lower index: C) and
//                           large levels, at precisions down to 0
//   r FAMILY SEARCHES STEPS FAILED CLAMPED_STEPS
//                           certified<F> over the recorded inputs (file given),
//                           precision 1e-6; CLAMPED_STEPS counts the steps of
//                           the searches at x = 0 (upper) or x = 1 (lower)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "certified.hpp"

using namespace quorvel;

struct Recorded { std::vector<double> x, d; };

static Recorded load(const char *path, const char *family) {
    Recorded in;
    char line[256], fam[32], xs[64], ds[64];
    FILE *f = fopen(path, "r");
    // one input a line, to the end of the file
    while (f && fgets(line, sizeof line, f))
        if (line[0] != '#' && sscanf(line, "%31s %63s %63s", fam, xs, ds) == 3 && !strcmp(fam, family)) {
            in.x.push_back(strtod(xs, nullptr));
            in.d.push_back(strtod(ds, nullptr));
        }
    if (f)
        fclose(f);
    return in;
}

template <class F>
static void recorded(const char *name, const Recorded &in, double clamped) {
    long steps = 0, failed = 0, clamped_steps = 0;
    // every recorded input once
    for (size_t i = 0; i < in.x.size(); ++i) {
        Tally t;
        certified<F>(in.x[i], in.d[i], 1e-6, t);
        steps += t.steps, failed += t.failed;
        clamped_steps += in.x[i] == clamped ? t.steps : 0;
    }
    printf("r %s %zu %ld %ld %ld\n", name, in.x.size(), steps, failed, clamped_steps);
}

int main(int argc, char **argv) {
    // D from 1e-12 to 1e6 in steps of 1/64 of a decade, and both sides of
    // every piece boundary t = k/2 (D = k^2/8)
    std::vector<double> Ds;
    for (int i = -12 * 64; i <= 6 * 64; ++i)
        Ds.push_back(pow(10.0, i / 64.0));
    for (int k = 1; k <= 8; ++k) {
        const double D = k * k / 8.0;
        Ds.push_back(nextafter(D, 0.0)), Ds.push_back(D), Ds.push_back(nextafter(D, INFINITY));
    }
    for (double sign : {1.0, -1.0})
        for (double D : Ds) {
            long steps = 0;
            const double v = g_root(D, sign, steps);
            printf("g %g %a %a %ld\n", sign, D, v, steps);
        }
    // p from 2^-40 to 1 - 2^-40, d from 1e-3 to 30, tol of precision 1e-6 and 1e-12
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 30; ++j)
            for (double tol : {1e-6 / 32, 1e-12 / 32}) {
                const double p = i < 20 ? ldexp(1.0, -40 + 2 * i) : 1.0 - ldexp(1.0, -2 * (i - 20) - 1);
                const double d = 1e-3 * pow(3e4, j / 30.0);
                long steps = 0;
                double w;
                const double q = BernFamily::halley_root(p, d, tol, NAN, steps, w);
                printf("b %a %a %a %a %ld\n", p, d, tol, q, steps);
            }
    // the clamped and tiny means with large levels, where the series near 1
    // is the root whatever the precision
    for (double x : {0.0, 3.13053e-13, 1e-12, 1.0054e-12})
        for (double d : {0.5, 16.5865, 21.9456, 29.0})
            for (double prec : {1e-6, 1e-9, 0x1p-52, 0.0}) {
                Tally t, tl;
                certified<BernFamily>(x, d, prec, t);
                certified<LowerBern>(1.0 - x, d, prec, tl);
                printf("c %a %a %a %ld %d\n", x, d, prec, t.steps, t.failed);
                printf("C %a %a %a %ld %d\n", 1.0 - x, d, prec, tl.steps, tl.failed);
            }
    if (argc > 1) {
        const Recorded bern = load(argv[1], "Bern"), poisson = load(argv[1], "Poisson"),
                       expo = load(argv[1], "Exp");
        recorded<BernFamily>("klucbBern", bern, 0.0);
        recorded<LowerBern>("kllcbBern", bern, 1.0);
        recorded<PoissonFamily>("klucbPoisson", poisson, 0.0);
        recorded<LowerPoisson>("kllcbPoisson", poisson, 1.0);
        recorded<ExpFamily>("klucbExp", expo, 0.0);
        recorded<LowerExp>("kllcbExp", expo, 0.0);
    }
    return 0;
}
