/* The kernels from a C program, without Python: divergences, KL-UCB indexes,
 * the generic bisection over a divergence written here, and the KL-constrained
 * maximization into an array that the program owns.
 *
 *   cc -O2 kl_indexes.c $(pkg-config --cflags --libs quorvel) -lm -o kl_indexes
 *
 * (or the CMakeLists.txt beside this file).  Every value is printed with 17
 * significant digits, enough to give back the double exactly. */
#include <math.h>
#include <stdio.h>

#include <quorvel.h>

/* Relative entropy between geometric distributions (failures before the first
 * success) of means x and y, the candidate second, as quorvel_div wants. */
static double kl_geometric(double x, double y) {
    return x * log(x * (1 + y) / (y * (1 + x))) + log((1 + y) / (1 + x));
}

int main(void) {
    printf("klBern(0.3, 0.5)            = %.17g\n", _klBern(0.3, 0.5));
    printf("klPoisson(2, 3)             = %.17g\n", _klPoisson(2.0, 3.0));
    printf("klucbBern(0.5, 0.1, 1e-6)   = %.17g\n", _klucbBern(0.5, 0.1, 1e-6));
    printf("klucbPoisson(1, 0.5, 1e-6)  = %.17g\n", _klucbPoisson(1.0, 0.5, 1e-6));
    printf("klucbExp(1, 1, 1e-6)        = %.17g\n", _klucbExp(1.0, 1.0, 1e-6));

    /* The index of a geometric arm, by the bisection over the divergence above. */
    const double x = 2.0, d = 0.2;
    const double q = _klucb(x, d, kl_geometric, x, 100.0, 1e-9);
    printf("klucb(geometric, 2, 0.2)    = %.17g (divergence there %.17g)\n",
           q, kl_geometric(x, q));

    /* maxEV writes into Uq, which belongs to the caller. */
    const double p[4] = {0.2, 0.3, 0.5, 0.0};
    const double V[4] = {0.1, 0.4, 0.6, 1.0};
    double Uq[4];
    _maxEV(4, p, V, 0.1, Uq);
    printf("maxEV(klMax=0.1)            =");
    for (int i = 0; i < 4; ++i)
        printf(" %.17g", Uq[i]);
    printf("\n");
    return 0;
}
