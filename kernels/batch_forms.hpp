// The batched searches of the indexes in every lane form this build holds,
// and the choice of one form at run time, under the indexes over arrays that
// quorvel.h declares (_klucbBern_many, ..., _lanes).
//
// batch_form.cpp is compiled once per form, each time for the instructions
// the form needs (-mavx512f, -mavx2, or the baseline), and fills a table of
// the form's batched searches.  lane_form() picks the widest form that the
// processor runs: so the library stays baseline x86-64 code, runs on
// any x86-64 processor, and uses the wider registers where there are some.
// Every form gives each input the one-input kernel's bits (batch.hpp).
//
// A caller may ask for a narrower form by name ("sse2" or "avx2" on x86-64),
// through _lanes or the environment variable QUORVEL_LANES, for tests and for
// users who compare results or timings across forms.  A name that this build
// or processor cannot run leaves the widest form in use.
#ifndef QUORVEL_BATCH_FORMS_HPP
#define QUORVEL_BATCH_FORMS_HPP

#include <stddef.h>

namespace quorvel {

// The batched search of one index over n inputs x[i], d[i], precision[i]
// (each pointer advanced by its stride in bytes, any alignment) into out[i]:
// out[i] is the one-input kernel's double for the same input.  Every input is
// read before a later one's result is stored.
typedef void (*batched)(ptrdiff_t n, const char *x, ptrdiff_t x_step, const char *d,
                        ptrdiff_t d_step, const char *precision, ptrdiff_t precision_step,
                        char *out, ptrdiff_t out_step);

// The indexes that run batched: the upper indexes of the Bernoulli, Poisson,
// exponential and Gamma (shape 1) families, then the lower ones.
enum batched_index {
    batched_klucbBern,
    batched_klucbPoisson,
    batched_klucbExp,
    batched_klucbGamma,
    batched_kllcbBern,
    batched_kllcbPoisson,
    batched_kllcbExp,
    batched_kllcbGamma,
    batched_indexes
};

struct LaneForm {
    const char *name;  // "avx512", "avx2", "sse2", "neon", "generic" or "portable"
    int width;         // doubles in one vector of the form
    batched run[batched_indexes];
};

// The widest form the processor runs, or the one named `wanted` where the
// processor runs it (NULL, or a name it does not run: the widest).  The
// answer is the same at every call with the same name.
const LaneForm &lane_form(const char *wanted);

// The tables of the forms compiled in, by name: baseline always, the wider
// x86-64 forms where the compiler makes them (QUORVEL_HAVE_AVX2,
// QUORVEL_HAVE_AVX512, set by the build).
namespace lane_forms {
extern const LaneForm baseline;
#if defined(QUORVEL_HAVE_AVX2)
extern const LaneForm avx2;
#endif
#if defined(QUORVEL_HAVE_AVX512)
extern const LaneForm avx512;
#endif
}  // namespace lane_forms

}  // namespace quorvel

#endif
