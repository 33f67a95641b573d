// The solver and the upper and lower indexes on any doubles: every call
// returns, the solver within its bound on the number of evaluations, a
// result lies in its bracket when the bracket is in order and finite, and
// the exponential bracket's upper end lies above its root.
#include <cfloat>

#include "fuzz_common.hpp"
#include "../kernels/bisect.hpp"
#include "../kernels/brackets.hpp"

namespace bracket = quorvel::bracket;

namespace {

long calls;
double counting(double x, double m) {
    ++calls;
    return _klPoisson(x, m);
}

bool ordered(double l, double u) { return std::isfinite(l) && std::isfinite(u) && l <= u; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    const double x = b.next(), d = b.next(), prec = b.next(), l = b.next(), u = b.next();

    calls = 0;
    const double r = _klucb(x, d, counting, l, u, prec);
    CHECK(calls <= quorvel::max_passes);
    if (ordered(l, u)) CHECK(l <= r && r <= u);

    const double bern_u = bracket::bern_upper(x, d);
    const double rb = _klucbBern(x, d, prec);
    if (ordered(x, bern_u)) CHECK(x <= rb && rb <= bern_u);

    const double pu = bracket::poisson_upper(x, d);
    const double rp = _klucbPoisson(x, d, prec);
    if (ordered(x, pu)) CHECK(x <= rp && rp <= pu);

    const double el = bracket::exp_lower(x, d), eu = bracket::exp_upper(x, d);
    const double re = _klucbExp(x, d, prec), rg = _klucbGamma(x, d, prec);
    if (ordered(el, eu)) CHECK(el <= re && re <= eu && el <= rg && rg <= eu);
    // The upper end lies at or above the root of the divergence searched,
    // the one from the clamped mean: the divergence there is at least d, to
    // its rounding (some 7.1 u (1 + d)) and that of the end (for x > 0 and a
    // finite d > 0; an end of the largest double stands for one beyond it).
    if (x > 0 && d > 0 && d < INFINITY && ordered(el, eu) && eu < DBL_MAX)
        CHECK(_klExp(x, eu) >= d - 1e-13 * (1.0 + d));
    CHECK(std::memcmp(&re, &rg, sizeof re) == 0 || (std::isnan(re) && std::isnan(rg)));

    // the lower indexes: each in its bracket, Gamma the exponential one's bits
    const double bl = bracket::lcb_bern_lower(x, d), rlb = _kllcbBern(x, d, prec);
    if (ordered(bl, x)) CHECK(bl <= rlb && rlb <= x);
    const double pl = bracket::lcb_poisson_lower(x, d), rlp = _kllcbPoisson(x, d, prec);
    if (ordered(pl, x)) CHECK(pl <= rlp && rlp <= x);
    const double ll = bracket::lcb_exp_lower(x, d), lu = bracket::lcb_exp_upper(x, d);
    const double rle = _kllcbExp(x, d, prec), rlg = _kllcbGamma(x, d, prec);
    if (ordered(ll, lu)) CHECK(ll <= rle && rle <= lu);
    CHECK(std::memcmp(&rle, &rlg, sizeof rle) == 0 || (std::isnan(rle) && std::isnan(rlg)));

    volatile double sink = _klucbGauss(x, d, prec);
    (void)sink;
    return 0;
}
