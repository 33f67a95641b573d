// The solver and the five indexes on any doubles: every call returns, the
// solver within its bound on the number of evaluations, and a result lies in
// its bracket when the bracket is in order and finite.
#include "fuzz_common.hpp"

namespace {

long calls;
double counting(double x, double m) {
    ++calls;
    return _klPoisson(x, m);
}

bool ordered(double l, double u) { return std::isfinite(l) && std::isfinite(u) && l <= u; }

double exp_lower(double x, double d) {
    return d < 1.61 ? x * std::exp(d) : x / ((1.0 + d) - std::sqrt(d * d + 2.0 * d));
}
double exp_upper(double x, double d) {
    return d < 0.77 ? x / ((1.0 + 0.6666666666666666 * d) - std::sqrt(0.4444444444444444 * d * d + 2.0 * d))
                    : x * std::exp(d + 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    const double x = b.next(), d = b.next(), prec = b.next(), l = b.next(), u = b.next();

    calls = 0;
    const double r = _klucb(x, d, counting, l, u, prec);
    CHECK(calls <= 2100);
    if (ordered(l, u)) CHECK(l <= r && r <= u);

    const double g = x + std::sqrt(d * (1.0 + 1.0));
    const double bern_u = g < 1.0 ? g : 1.0;
    const double rb = _klucbBern(x, d, prec);
    if (ordered(x, bern_u)) CHECK(x <= rb && rb <= bern_u);

    const double pu = (x + d) + std::sqrt((x + x) * d + d * d);
    const double rp = _klucbPoisson(x, d, prec);
    if (ordered(x, pu)) CHECK(x <= rp && rp <= pu);

    const double el = exp_lower(x, d), eu = exp_upper(x, d);
    const double re = _klucbExp(x, d, prec), rg = _klucbGamma(x, d, prec);
    if (ordered(el, eu)) CHECK(el <= re && re <= eu && el <= rg && rg <= eu);
    CHECK(std::memcmp(&re, &rg, sizeof re) == 0);

    volatile double sink = _klucbGauss(x, d, prec);
    (void)sink;
    return 0;
}
