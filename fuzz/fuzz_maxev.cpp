// The dual solver and the maximizer on any arrays: every call returns, the
// entries that are not positive get no weight (but for the one entry of the
// zero-entry outcome), and for a proper distribution over finite values the
// weights are finite and sum to 1.
#include "fuzz_common.hpp"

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
    _maxEV(n, p, V, klMax, Uq);

    int others = 0;
    for (int i = 0; i < n; ++i)
        if (!(p[i] > 0) && Uq[i] != 0) ++others;
    CHECK(others <= 1);

    // The same entries made a proper distribution over moderate values.
    double s = 0;
    for (int i = 0; i < n; ++i) {
        p[i] = std::isfinite(p[i]) ? std::fabs(std::fmod(p[i], 1.0)) : 0.0;
        V[i] = std::isfinite(V[i]) ? std::fmod(V[i], 1e6) : 0.0;
        s += p[i];
    }
    if (n == 0 || !(s > 1e-300) || !std::isfinite(s)) return 0;
    for (int i = 0; i < n; ++i) p[i] /= s;
    const double k = std::isfinite(klMax) ? std::fabs(std::fmod(klMax, 100.0)) : 0.5;
    _maxEV(n, p, V, k, Uq);
    double t = 0;
    for (int i = 0; i < n; ++i) {
        CHECK(std::isfinite(Uq[i]) && Uq[i] >= 0);
        t += Uq[i];
    }
    CHECK(std::fabs(t - 1.0) <= 1e-9);
    return 0;
}
