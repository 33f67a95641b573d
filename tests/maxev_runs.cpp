// Runs the maximizer on the problems read from standard input and prints, for
// each, the number of dual evaluations it made, whether the bracketing solver
// answered, and the weights.  One problem per line: size, klMax, the size
// entries of p, then those of V, all as strtod reads them (hex floats, inf,
// nan).  Built and run by the cost test.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "../kernels/maxev.hpp"

int main() {
    int n;
    char buf[64];
    while (scanf("%d", &n) == 1) {
        std::vector<double> v(2 * n + 1);
        for (double &x : v) {
            if (scanf("%63s", buf) != 1) return 1;
            x = strtod(buf, nullptr);
        }
        std::vector<double> Uq(n > 0 ? n : 1);
        const quorvel::MaxEVRun r = quorvel::maxEV_run(n, v.data() + 1, v.data() + 1 + n, v[0], Uq.data());
        printf("%d %d", r.evaluations, r.bracketed ? 1 : 0);
        for (int i = 0; i < n; ++i) printf(" %a", Uq[i]);
        printf("\n");
    }
    return 0;
}
