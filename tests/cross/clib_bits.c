/* Every kernel of the C library over every input that tests/cross/bits.py
 * writes (not a sample, as bits.py's ctypes calls take), without an
 * interpreter, so that the kernels can be linked statically against another
 * C runtime (musl) as well as against the main build's libquorvel.so; the
 * results go out in bits.py's format, one .npy file per kernel, and
 * "bits.py compare" counts the agreement of two such folders.
 *
 *     clib_bits INPUTS OUT
 *
 * writes OUT/clib.<kernel>.npy for the sixteen two- and three-argument
 * kernels, and over bits.py's maxEV problems for _maxEV (every entry),
 * _klucbEmp and _reseqp (from the largest value of positive probability);
 * and _klucb, the plain bisection over _klBern, on the inputs of
 * _klucbBern with the bracket [x, 1].  Plain C over the C headers alone: a
 * C runtime is all it needs. */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "quorvel.h"

/* An array read from a .npy file: its element type ('f' 8-byte double,
 * 'i' 4- or 8-byte little-endian integer), element size and length. */
struct array {
    char kind;
    int size;
    long n;
    void *data;
};

static void die(const char *what, const char *path) {
    fprintf(stderr, "clib_bits: %s: %s\n", what, path);
    exit(1);
}

/* The header of a one-dimensional array as numpy.save writes it: the magic
 * string, a version, the header's length (two bytes in version 1, four in
 * versions 2 and 3), then a Python dict with 'descr' and 'shape'. */
static struct array load(const char *dir, const char *name) {
    char path[4096], header[4096];
    unsigned char pre[12];
    struct array a;
    const char *descr, *shape;
    unsigned long len;
    FILE *f;
    snprintf(path, sizeof path, "%s/%s.npy", dir, name);
    f = fopen(path, "rb");
    if (!f) die("cannot open", path);
    if (fread(pre, 1, 8, f) != 8 || memcmp(pre, "\x93NUMPY", 6) != 0) die("not a .npy file", path);
    if (pre[6] == 1) {
        if (fread(pre + 8, 1, 2, f) != 2) die("short header", path);
        len = pre[8] | (unsigned long)pre[9] << 8;
    } else {
        if (fread(pre + 8, 1, 4, f) != 4) die("short header", path);
        len = pre[8] | (unsigned long)pre[9] << 8 | (unsigned long)pre[10] << 16
              | (unsigned long)pre[11] << 24;
    }
    if (len >= sizeof header || fread(header, 1, len, f) != len) die("bad header", path);
    header[len] = 0;
    descr = strstr(header, "'descr': '");
    shape = strstr(header, "'shape': (");
    if (!descr || !shape || strstr(header, "'fortran_order': True")) die("unexpected header", path);
    descr += 10;
    if (descr[0] != '<' && descr[0] != '|') die("not little-endian", path);
    a.kind = descr[1];
    a.size = atoi(descr + 2);
    a.n = strtol(shape + 10, NULL, 10);
    if (!((a.kind == 'f' && a.size == 8) || (a.kind == 'i' && (a.size == 4 || a.size == 8))))
        die("unexpected element type", path);
    a.data = malloc(a.n * a.size + 1);
    if (!a.data || fread(a.data, a.size, a.n, f) != (size_t)a.n) die("short data", path);
    fclose(f);
    return a;
}

static const double *doubles(struct array a, const char *name) {
    if (a.kind != 'f') die("not doubles", name);
    return (const double *)a.data;
}

static long integer(struct array a, long i) {
    if (a.kind == 'f') die("not integers", "");
    return a.size == 4 ? (long)((const int32_t *)a.data)[i] : (long)((const int64_t *)a.data)[i];
}

/* out/clib.<name>.npy: version 1, its header padded with spaces to a
 * multiple of 64 bytes, ending in a newline, as numpy.save writes it. */
static void save(const char *out, const char *name, const double *v, long n) {
    char path[4096], header[128];
    unsigned char pre[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0, 0};
    int len;
    FILE *f;
    snprintf(path, sizeof path, "%s/clib.%s.npy", out, name);
    len = snprintf(header, sizeof header,
                   "{'descr': '<f8', 'fortran_order': False, 'shape': (%ld,), }", n);
    while ((10 + len + 1) % 64) header[len++] = ' ';
    header[len++] = '\n';
    pre[8] = (unsigned char)(len & 0xff);
    pre[9] = (unsigned char)(len >> 8);
    f = fopen(path, "wb");
    if (!f || fwrite(pre, 1, 10, f) != 10 || fwrite(header, 1, len, f) != (size_t)len
        || fwrite(v, sizeof *v, n, f) != (size_t)n || fclose(f) != 0)
        die("cannot write", path);
}

typedef double (*k2)(double, double);
typedef double (*k3)(double, double, double);

/* bits.py's ENTRIES, each with its kernel */
static const struct { const char *name; k2 two; k3 three; } kernels[] = {
    {"klBern", _klBern, 0}, {"klPoisson", _klPoisson, 0}, {"klExp", _klExp, 0},
    {"klBin", 0, 0}, {"klGamma", 0, _klGamma}, {"klGauss", 0, _klGauss},
    {"klucbGauss", 0, _klucbGauss}, {"klucbPoisson", 0, _klucbPoisson},
    {"klucbBern", 0, _klucbBern}, {"klucbExp", 0, _klucbExp}, {"klucbGamma", 0, _klucbGamma},
    {"kllcbGauss", 0, _kllcbGauss}, {"kllcbPoisson", 0, _kllcbPoisson},
    {"kllcbBern", 0, _kllcbBern}, {"kllcbExp", 0, _kllcbExp}, {"kllcbGamma", 0, _kllcbGamma},
};

static void entries(const char *in, const char *out) {
    char tag[64];
    size_t k;
    long i;
    for (k = 0; k < sizeof kernels / sizeof kernels[0]; k++) {
        const char *name = kernels[k].name;
        struct array a[3];
        double *r;
        int j, nargs = kernels[k].two ? 2 : 3;
        for (j = 0; j < nargs; j++) {
            snprintf(tag, sizeof tag, "%s.%d", name, j);
            a[j] = load(in, tag);
            if (a[j].n != a[0].n) die("arguments of different lengths", tag);
        }
        r = malloc(a[0].n * sizeof *r);
        if (!r) die("out of memory", name);
        for (i = 0; i < a[0].n; i++) {
            double x = doubles(a[0], name)[i], y = doubles(a[1], name)[i];
            if (kernels[k].two)
                r[i] = kernels[k].two(x, y);
            else if (!kernels[k].three)
                r[i] = _klBin(x, y, (int)integer(a[2], i));
            else
                r[i] = kernels[k].three(x, y, doubles(a[2], name)[i]);
        }
        save(out, name, r, a[0].n);
        if (strcmp(name, "klucbBern") == 0) {
            /* the plain bisection, for the same inputs */
            for (i = 0; i < a[0].n; i++) {
                double x = doubles(a[0], name)[i];
                r[i] = _klucb(x, doubles(a[1], name)[i], _klBern, x, 1.0, doubles(a[2], name)[i]);
            }
            save(out, "klucb", r, a[0].n);
        }
        for (j = 0; j < nargs; j++) free(a[j].data);
        free(r);
    }
}

static void problems(const char *in, const char *out) {
    struct array sizes = load(in, "maxEV.sizes"), ap = load(in, "maxEV.p"),
                 aV = load(in, "maxEV.V"), ak = load(in, "maxEV.klMax");
    const double *p = doubles(ap, "maxEV.p"), *V = doubles(aV, "maxEV.V"),
                 *k = doubles(ak, "maxEV.klMax");
    double *Uq = malloc(ap.n * sizeof *Uq), *emp = malloc(sizes.n * sizeof *emp),
           *res = malloc(sizes.n * sizeof *res);
    long i, at = 0;
    if (!Uq || !emp || !res) die("out of memory", "maxEV");
    if (aV.n != ap.n || ak.n != sizes.n) die("inputs of different lengths", "maxEV");
    for (i = 0; i < sizes.n; i++) {
        int j, n = (int)integer(sizes, i);
        double mV = -INFINITY, mAll = -INFINITY;
        if (n < 0 || at + n > ap.n) die("sizes beyond the entries", "maxEV.sizes");
        for (j = 0; j < n; j++) {
            if (p[at + j] > 0 && V[at + j] > mV) mV = V[at + j];
            if (V[at + j] > mAll) mAll = V[at + j];
        }
        if (mV == -INFINITY) mV = mAll;
        _maxEV(n, p + at, V + at, k[i], Uq + at);
        emp[i] = _klucbEmp(n, p + at, V + at, k[i]);
        res[i] = _reseqp(n, p + at, V + at, k[i], mV);
        at += n;
    }
    save(out, "maxEV", Uq, ap.n);
    save(out, "klucbEmp", emp, sizes.n);
    save(out, "reseqp", res, sizes.n);
    free(Uq), free(emp), free(res);
    free(sizes.data), free(ap.data), free(aV.data), free(ak.data);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: clib_bits INPUTS OUT\n");
        return 2;
    }
    if (mkdir(argv[2], 0777) != 0 && errno != EEXIST) die("cannot make", argv[2]);
    entries(argv[1], argv[2]);
    problems(argv[1], argv[2]);
    return 0;
}
