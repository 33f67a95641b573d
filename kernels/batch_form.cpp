// The batched searches of one lane form: this file is compiled once per form,
// with QUORVEL_TARGET naming the form's inner namespace and table (baseline,
// avx2, avx512) and the instructions it needs enabled (batch_forms.hpp).
#include <string.h>

#include "batch.hpp"
#include "batch_forms.hpp"
#include "quorvel.h"

QUORVEL_NAMESPACE_BEGIN
namespace batched {

inline double load(const char *at) {
    double v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Fewer inputs than this go to the one-input kernel, one after the other: a
// batch of so few has little to overlap, and in the wide forms its setup
// costs more than the searches share (measured from Python, AVX-512: some
// 90 ns more a call of one element than the kernel, 20 ns of two; a batch
// ahead from four).
constexpr ptrdiff_t few = 3;

inline void store(char *at, double v) { memcpy(at, &v, sizeof v); }

// The inputs pushed in order; each result is stored once its batch has run,
// or at once where the one-input kernel K answers alone.
template <class F, double (*K)(double, double, double)>
void many(ptrdiff_t n, const char *x, ptrdiff_t x_step, const char *d, ptrdiff_t d_step,
          const char *precision, ptrdiff_t precision_step, char *out, ptrdiff_t out_step) {
    if (n < few) {
        for (ptrdiff_t i = 0; i < n; ++i) {  // the n inputs
            store(out, K(load(x), load(d), load(precision)));
            x += x_step, d += d_step, precision += precision_step, out += out_step;
        }
        return;
    }
    Batch<F> batch(K);
    for (ptrdiff_t i = 0; i < n; ++i) {  // the n inputs
        batch.push(load(x), load(d), load(precision), out);
        x += x_step, d += d_step, precision += precision_step, out += out_step;
    }
    batch.flush();
}

}  // namespace batched
QUORVEL_NAMESPACE_END  // quorvel

using quorvel::QUORVEL_TARGET::batched::many;

// The table, in the same order as batched_index.  The Gamma indexes of
// shape 1 are the exponential family's search, answered where the fast path
// does not take an input by their own kernel.
const quorvel::LaneForm quorvel::lane_forms::QUORVEL_TARGET = {
    lanes::wide::name,
    lanes::wide::width,
    {many<BernFamily, _klucbBern>, many<PoissonFamily, _klucbPoisson>,
     many<ExpFamily, _klucbExp>, many<ExpFamily, _klucbGamma>, many<LowerBern, _kllcbBern>,
     many<LowerPoisson, _kllcbPoisson>, many<LowerExp, _kllcbExp>, many<LowerExp, _kllcbGamma>},
};
