/* One C program for all kernels of libquorvel, built by test_clib.py with
 * the installed pkg-config flags.  Each line of its input names a kernel and
 * gives its arguments (strtod reads hexadecimal floats, nan and inf); it
 * prints each result as a hexadecimal float.  "klucb_geometric" runs _klucb
 * over the divergence of geometric distributions written here, "klucb_bern"
 * over the exported _klBern; "reseqp" and "maxEV" read a size n, the budget
 * (and for reseqp the largest value), then n entries of p and n of V. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <quorvel.h>

static double kl_geometric(double x, double y) {
    return x * log(x * (1 + y) / (y * (1 + x))) + log((1 + y) / (1 + x));
}

typedef double (*k3)(double, double, double);
typedef double (*k2)(double, double);
static const struct { const char *name; k3 f; } three[] = {
    {"klGamma", _klGamma}, {"klGauss", _klGauss}, {"klucbGauss", _klucbGauss},
    {"klucbPoisson", _klucbPoisson}, {"klucbBern", _klucbBern},
    {"klucbExp", _klucbExp}, {"klucbGamma", _klucbGamma},
    {"kllcbGauss", _kllcbGauss}, {"kllcbPoisson", _kllcbPoisson},
    {"kllcbBern", _kllcbBern}, {"kllcbExp", _kllcbExp}, {"kllcbGamma", _kllcbGamma},
};
static const struct { const char *name; k2 f; } two[] = {
    {"klBern", _klBern}, {"klPoisson", _klPoisson}, {"klExp", _klExp},
};

static double num(void) {
    char s[64];
    if (scanf("%63s", s) != 1) exit(2);
    return strtod(s, NULL);
}

int main(void) {
    char name[32];
    double a[256], b[256], Uq[256];
    while (scanf("%31s", name) == 1) {
        int done = 0;
        for (size_t i = 0; i < sizeof three / sizeof three[0]; ++i)
            if (!strcmp(name, three[i].name)) {
                double x = num(), y = num(), z = num();
                printf("%a\n", three[i].f(x, y, z));
                done = 1;
            }
        for (size_t i = 0; i < sizeof two / sizeof two[0]; ++i)
            if (!strcmp(name, two[i].name)) {
                double x = num(), y = num();
                printf("%a\n", two[i].f(x, y));
                done = 1;
            }
        if (!strcmp(name, "klBin")) {
            double x = num(), y = num();
            int n = (int)num();
            printf("%a\n", _klBin(x, y, n));
        } else if (!strcmp(name, "klucb_geometric") || !strcmp(name, "klucb_bern")) {
            double x = num(), d = num(), l = num(), u = num(), pr = num();
            quorvel_div div = name[6] == 'g' ? kl_geometric : _klBern;
            printf("%a\n", _klucb(x, d, div, l, u, pr));
        } else if (!strcmp(name, "reseqp") || !strcmp(name, "maxEV")) {
            int n = (int)num();
            double k = num(), mV = name[0] == 'r' ? num() : 0.0;
            for (int i = 0; i < n; ++i) a[i] = num();
            for (int i = 0; i < n; ++i) b[i] = num();
            if (name[0] == 'r') {
                printf("%a\n", _reseqp(n, a, b, k, mV));
            } else {
                _maxEV(n, a, b, k, Uq);
                for (int i = 0; i < n; ++i) printf("%a%c", Uq[i], i + 1 < n ? ' ' : '\n');
            }
        } else if (!done) {
            return 3;
        }
    }
    return 0;
}
