// lane_form(): the widest lane form the processor runs, or a narrower one by
// name (batch_forms.hpp); and the indexes over arrays that quorvel.h
// declares, each a call of its batched search in the form in use.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "batch_forms.hpp"
#include "quorvel.h"

namespace quorvel {
namespace {

// Whether the processor, and the system for the wider registers' state, runs
// each form.  The compiler's processor check (cpuid, and xgetbv for the
// registers the system saves) is GCC's and Clang's; a form is compiled in
// only where that compiler builds it.
#if defined(QUORVEL_HAVE_AVX2)
bool runs_avx2() { return __builtin_cpu_supports("avx2"); }
#endif
#if defined(QUORVEL_HAVE_AVX512)
bool runs_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

}  // namespace

const LaneForm &lane_form(const char *wanted) {
    // the forms the processor runs, widest first; the baseline runs anywhere
    const LaneForm *forms[3];
    int count = 0;
#if defined(QUORVEL_HAVE_AVX512)
    if (runs_avx512())
        forms[count++] = &lane_forms::avx512;
#endif
#if defined(QUORVEL_HAVE_AVX2)
    if (runs_avx2())
        forms[count++] = &lane_forms::avx2;
#endif
    forms[count++] = &lane_forms::baseline;
    if (wanted != NULL)
        for (int i = 0; i < count; ++i)
            if (strcmp(wanted, forms[i]->name) == 0)
                return *forms[i];
    return *forms[0];
}

}  // namespace quorvel

namespace {

// The form in use, once chosen: by _lanes, or from the environment at the
// first call over arrays.  Read and written atomically (the compiler's
// builtins: the kernels use the C headers alone).  Every form gives the same
// bits, so a thread that still sees the former choice computes what the new
// one would.
const quorvel::LaneForm *in_use = nullptr;

const quorvel::LaneForm &form_in_use() {
    const quorvel::LaneForm *form = __atomic_load_n(&in_use, __ATOMIC_ACQUIRE);
    if (form == nullptr) {
        // the environment's choice, unless a call of _lanes came first
        const quorvel::LaneForm *chosen = &quorvel::lane_form(getenv("QUORVEL_LANES"));
        form = __atomic_compare_exchange_n(&in_use, &form, chosen, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE)
                   ? chosen
                   : form;
    }
    return *form;
}

// The batched search of index I over arrays of doubles, steps counted in
// doubles (quorvel.h): the form's function takes them in bytes.
template <quorvel::batched_index I>
void many(ptrdiff_t n, const double *x, ptrdiff_t x_step, const double *d, ptrdiff_t d_step,
          const double *third, ptrdiff_t third_step, double *out, ptrdiff_t out_step) {
    if (n <= 0)
        return;
    constexpr ptrdiff_t bytes = sizeof(double);
    form_in_use().run[I](n, reinterpret_cast<const char *>(x), x_step * bytes,
                         reinterpret_cast<const char *>(d), d_step * bytes,
                         reinterpret_cast<const char *>(third), third_step * bytes,
                         reinterpret_cast<char *>(out), out_step * bytes);
}

// A closed form over arrays, element after element.
template <double (*K)(double, double, double)>
void each(ptrdiff_t n, const double *x, ptrdiff_t x_step, const double *d, ptrdiff_t d_step,
          const double *third, ptrdiff_t third_step, double *out, ptrdiff_t out_step) {
    for (ptrdiff_t i = 0; i < n; ++i)  // the n inputs
        out[i * out_step] = K(x[i * x_step], d[i * d_step], third[i * third_step]);
}

}  // namespace

const char *_lanes(const char *wanted) {
    if (wanted == nullptr)
        return form_in_use().name;
    const quorvel::LaneForm &form = quorvel::lane_form(wanted);
    __atomic_store_n(&in_use, &form, __ATOMIC_RELEASE);
    return form.name;
}

#define QUORVEL_ARRAYS(kernel, search)                                                       \
    void kernel##_many(ptrdiff_t n, const double *x, ptrdiff_t x_step, const double *d,      \
                       ptrdiff_t d_step, const double *third, ptrdiff_t third_step,          \
                       double *out, ptrdiff_t out_step) {                                    \
        search(n, x, x_step, d, d_step, third, third_step, out, out_step);                   \
    }
QUORVEL_ARRAYS(_klucbGauss, each<_klucbGauss>)
QUORVEL_ARRAYS(_klucbPoisson, many<quorvel::batched_klucbPoisson>)
QUORVEL_ARRAYS(_klucbBern, many<quorvel::batched_klucbBern>)
QUORVEL_ARRAYS(_klucbExp, many<quorvel::batched_klucbExp>)
QUORVEL_ARRAYS(_klucbGamma, many<quorvel::batched_klucbGamma>)
QUORVEL_ARRAYS(_kllcbGauss, each<_kllcbGauss>)
QUORVEL_ARRAYS(_kllcbPoisson, many<quorvel::batched_kllcbPoisson>)
QUORVEL_ARRAYS(_kllcbBern, many<quorvel::batched_kllcbBern>)
QUORVEL_ARRAYS(_kllcbExp, many<quorvel::batched_kllcbExp>)
QUORVEL_ARRAYS(_kllcbGamma, many<quorvel::batched_kllcbGamma>)
#undef QUORVEL_ARRAYS
