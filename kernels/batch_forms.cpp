// lane_form(): the widest lane form the processor runs, or a narrower one by
// name (batch_forms.hpp).
#include <stddef.h>

#include "batch_forms.hpp"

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

// The forms' names are compared here, not with strcmp: the module that calls
// this links no library, not even the C library.
bool same_name(const char *a, const char *b) {
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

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
            if (same_name(wanted, forms[i]->name))
                return *forms[i];
    return *forms[0];
}

}  // namespace quorvel
