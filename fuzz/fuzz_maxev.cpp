// The dual solver and the maximizer on any arrays: every call returns within
// its bound of dual evaluations, the entries that are not positive get no
// weight (but for the one entry of the zero-entry outcome), and where the
// budget and the values of positive probability are numbers, the weights are
// finite, non-negative and sum to 1.  For a proper distribution over finite
// values of any magnitude and a finite budget, the divergence of the weights
// from p is at most the budget plus the tolerance 1e-4, and the empirical
// index lies between the mean of the values under p and the largest value.
#include "fuzz_common.hpp"

#include "../kernels/maxev.hpp"

// Newton's iteration, the literal evaluation of the zero-entry outcome and
// the bracketing solver.
constexpr int most_evaluations =
    quorvel::newton_evaluations + 1 + quorvel::bracketed_evaluations;

static double divergence(int n, const double *p, const double *q) {
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        if (p[i] > 0) s += p[i] * (std::log(p[i]) - std::log(q[i]));
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int n = data[0] % 33;
    Bytes b{data + 1, size - 1};
    double p[32], V[32], Uq[32];
    for (int i = 0; i < n; ++i) p[i] = b.next();
    for (int i = 0; i < n; ++i) V[i] = b.next();
    const double klMax = b.next();

    double mV = -1e300;
    for (int i = 0; i < n; ++i)
        if (p[i] > 0 && V[i] > mV) mV = V[i];
    volatile double l = _reseqp(n, p, V, klMax, mV);
    (void)l;
    const quorvel::MaxEVRun run = quorvel::maxEV_run(n, p, V, klMax, Uq);
    CHECK(run.evaluations <= most_evaluations);

    int others = 0, positive = 0;
    bool numbers = klMax == klMax;
    for (int i = 0; i < n; ++i) {
        if (!(p[i] > 0) && Uq[i] != 0) ++others;
        if (p[i] > 0) {
            ++positive;
            if (V[i] != V[i]) numbers = false;
        }
    }
    CHECK(others <= 1);
    if (numbers && positive > 0) {
        double t = 0;
        for (int i = 0; i < n; ++i) {
            CHECK(std::isfinite(Uq[i]) && Uq[i] >= 0);
            t += Uq[i];
        }
        CHECK(std::fabs(t - 1.0) <= 1e-9);
    }

    // The same entries made a proper distribution over finite values.
    double s = 0;
    for (int i = 0; i < n; ++i) {
        p[i] = std::isfinite(p[i]) ? std::fabs(std::fmod(p[i], 1.0)) : 0.0;
        V[i] = std::isfinite(V[i]) ? V[i] : 0.0;
        s += p[i];
    }
    if (n == 0 || !(s > 1e-300) || !std::isfinite(s)) return 0;
    for (int i = 0; i < n; ++i) p[i] /= s;
    const double k = std::isfinite(klMax) ? std::fabs(std::fmod(klMax, 100.0)) : 0.5;
    _maxEV(n, p, V, k, Uq);
    double t = 0;
    for (int i = 0; i < n; ++i) {
        CHECK(std::isfinite(Uq[i]) && Uq[i] >= 0);
        CHECK(!(p[i] > 0) || Uq[i] > 0);
        t += Uq[i];
    }
    CHECK(std::fabs(t - 1.0) <= 1e-9);
    CHECK(divergence(n, p, Uq) <= k + 1e-4 + 1e-9);

    // The index of the same problem: no less than the mean, no more than the
    // largest value (both to rounding), for every budget.
    double mean = 0, hi = -INFINITY, lo = INFINITY;
    for (int i = 0; i < n; ++i) {
        mean += p[i] * V[i];
        hi = std::fmax(hi, V[i]);
        if (p[i] > 0) lo = std::fmin(lo, V[i]);
    }
    const double slack = 1e-9 * (std::fabs(hi) + std::fabs(lo)) + 1e-300;
    if (std::isfinite(mean) && lo < INFINITY) {
        const double budgets[] = {k, 0.0, 1e-300, 1e3, INFINITY};
        for (double d : budgets) {
            const double v = _klucbEmp(n, p, V, d);
            CHECK(v == v && v >= mean - slack - 1e-9 * std::fabs(mean) && v <= hi + slack);
        }
    }
    return 0;
}
