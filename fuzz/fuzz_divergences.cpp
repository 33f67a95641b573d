// The six divergences on any doubles: every call returns, and the Bernoulli
// and binomial divergences are finite whatever they get.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    const double x = b.next(), y = b.next(), a = b.next();
    const int n = b.next_int();
    CHECK(std::isfinite(_klBern(x, y)));
    CHECK(std::isfinite(_klBin(x, y, n)));
    volatile double sink = _klPoisson(x, y) + _klExp(x, y) + _klGamma(x, y, a) + _klGauss(x, y, a);
    (void)sink;
    return 0;
}
