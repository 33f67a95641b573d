/* The indexes over arrays of the C library against their one-input kernels,
 * from C, on the inputs recorded from seeded bandit runs
 * (bench/recorded_inputs.txt), each family's own, in calls of all of them:
 * ns per element of the one-input kernel called in a loop, and of the array
 * form in every lane form the processor runs, side by side, rounds of each
 * taken in turn and the best round kept.  Prints one row per index.
 * Usage: arrays_bench RECORDED_INPUTS [ROUNDS] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvel.h"

#define MAX_INPUTS 8192

typedef double (*one_input)(double, double, double);
typedef void (*over_arrays)(ptrdiff_t, const double *, ptrdiff_t, const double *, ptrdiff_t,
                            const double *, ptrdiff_t, double *, ptrdiff_t);

static const struct {
    const char *name, *family;
    one_input one;
    over_arrays many;
} indexes[] = {
    {"klucbBern", "Bern", _klucbBern, _klucbBern_many},
    {"klucbPoisson", "Poisson", _klucbPoisson, _klucbPoisson_many},
    {"klucbExp", "Exp", _klucbExp, _klucbExp_many},
    {"kllcbBern", "Bern", _kllcbBern, _kllcbBern_many},
    {"kllcbPoisson", "Poisson", _kllcbPoisson, _kllcbPoisson_many},
    {"kllcbExp", "Exp", _kllcbExp, _kllcbExp_many},
};

static const char *forms[] = {"avx512", "avx2", "sse2", "neon", "generic", "portable"};
#define FORMS (sizeof forms / sizeof forms[0])

static double x[MAX_INPUTS], d[MAX_INPUTS], out[MAX_INPUTS];
static volatile double sink;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

/* The family's recorded inputs into x and d; their number. */
static int read_inputs(const char *path, const char *family) {
    FILE *f = fopen(path, "r");
    char line[256], fam[32], a[64], b[64];
    int n = 0;
    if (f == NULL) {
        perror(path);
        exit(2);
    }
    while (n < MAX_INPUTS && fgets(line, sizeof line, f) != NULL)
        if (line[0] != '#' && sscanf(line, "%31s %63s %63s", fam, a, b) == 3 &&
            strcmp(fam, family) == 0) {
            x[n] = strtod(a, NULL);
            d[n] = strtod(b, NULL);
            ++n;
        }
    fclose(f);
    return n;
}

int main(int argc, char **argv) {
    const double precision = 1e-6;
    const int rounds = argc > 2 ? atoi(argv[2]) : 20;
    const char *runs[FORMS];
    size_t count = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: arrays_bench RECORDED_INPUTS [ROUNDS]\n");
        return 2;
    }
    for (size_t k = 0; k < FORMS; ++k)  /* the forms this processor runs */
        if (strcmp(_lanes(forms[k]), forms[k]) == 0)
            runs[count++] = forms[k];
    printf("ns per element, recorded inputs, precision 1e-6; ratio = one-input / array form\n");
    printf("%-13s %6s %8s", "index", "inputs", "one");
    for (size_t k = 0; k < count; ++k)
        printf(" %8s %6s", runs[k], "ratio");
    printf("\n");
    for (size_t i = 0; i < sizeof indexes / sizeof indexes[0]; ++i) {
        const int n = read_inputs(argv[1], indexes[i].family);
        double best[1 + FORMS];
        for (size_t k = 0; k <= count; ++k)
            best[k] = 1e300;
        for (int r = 0; r < rounds; ++r) {
            double t = now(), s = 0;
            for (int j = 0; j < n; ++j)
                s += indexes[i].one(x[j], d[j], precision);
            t = now() - t;
            sink = s;
            if (t < best[0])
                best[0] = t;
            for (size_t k = 0; k < count; ++k) {
                _lanes(runs[k]);
                t = now();
                indexes[i].many(n, x, 1, d, 1, &precision, 0, out, 1);
                t = now() - t;
                sink = out[r % n];
                if (t < best[1 + k])
                    best[1 + k] = t;
            }
        }
        printf("%-13s %6d %8.1f", indexes[i].name, n, best[0] / n * 1e9);
        for (size_t k = 0; k < count; ++k)
            printf(" %8.1f %6.2f", best[1 + k] / n * 1e9, best[0] / best[1 + k]);
        printf("\n");
    }
    _lanes("");
    return 0;
}
