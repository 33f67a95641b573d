// Two doubles side by side, for the batched search of batch.hpp: IEEE
// additions, subtractions, multiplications and ordered comparisons lane by
// lane, and per-lane masks (true or false) for selects.  Every operation
// rounds each lane as the scalar operation would, so a lane gets the same
// bits whichever form below is compiled and on whatever processor.
//
// Three forms, chosen by what the compiler offers (QUORVEL_LANES_GENERIC or
// QUORVEL_LANES_PORTABLE defined chooses the second or the third anywhere;
// the tests build all three):
// - SSE2, there on every x86-64: the instructions themselves;
// - GCC or Clang elsewhere (NEON on aarch64, or whatever vectors the target
//   has): the compiler's vector types, kept in one register where the
//   processor has 128-bit vectors and split in two where not;
// - any other compiler: a plain pair, lane by lane.
#ifndef QUORVEL_LANES_HPP
#define QUORVEL_LANES_HPP

#include <stdint.h>
#include <string.h>

#if defined(QUORVEL_LANES_PORTABLE)
#define QUORVEL_LANES_FORM 3
#elif defined(QUORVEL_LANES_GENERIC) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_LANES_FORM 2
#elif defined(__SSE2__) || defined(_M_X64)
#define QUORVEL_LANES_FORM 1
#include <emmintrin.h>
#elif defined(__GNUC__) || defined(__clang__)
#define QUORVEL_LANES_FORM 2
#else
#define QUORVEL_LANES_FORM 3
#endif

namespace quorvel {
namespace lanes {

#if QUORVEL_LANES_FORM == 1

// A comparison gives each lane all ones (true) or all zeros.
typedef __m128d vec;
typedef __m128d mask;

inline vec load(const double *p) { return _mm_loadu_pd(p); }
inline void store(double *p, vec v) { _mm_storeu_pd(p, v); }
inline vec splat(double a) { return _mm_set1_pd(a); }
inline vec add(vec a, vec b) { return _mm_add_pd(a, b); }
inline vec sub(vec a, vec b) { return _mm_sub_pd(a, b); }
inline vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
inline double get(vec a, int i) {
    double v[2];
    _mm_storeu_pd(v, a);
    return v[i];
}
inline mask gt(vec a, vec b) { return _mm_cmpgt_pd(a, b); }
inline mask lt(vec a, vec b) { return _mm_cmplt_pd(a, b); }
inline mask both(mask a, mask b) { return _mm_and_pd(a, b); }
inline mask either(mask a, mask b) { return _mm_or_pd(a, b); }
inline mask but_not(mask a, mask b) { return _mm_andnot_pd(b, a); }  // a and not b
inline mask from_bools(bool a, bool b) {
    return _mm_castsi128_pd(_mm_set_epi64x(-int64_t(b), -int64_t(a)));
}
inline int bits(mask c) { return _mm_movemask_pd(c); }
inline vec select(mask c, vec a, vec b) { return _mm_or_pd(_mm_and_pd(c, a), _mm_andnot_pd(c, b)); }

#elif QUORVEL_LANES_FORM == 2

// A comparison gives each lane -1 (true) or 0.
typedef double vec __attribute__((vector_size(16)));
typedef int64_t mask __attribute__((vector_size(16)));

inline vec load(const double *p) {
    vec v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double *p, vec v) { memcpy(p, &v, sizeof v); }
inline vec splat(double a) { return vec{a, a}; }
inline vec add(vec a, vec b) { return a + b; }
inline vec sub(vec a, vec b) { return a - b; }
inline vec mul(vec a, vec b) { return a * b; }
inline double get(vec a, int i) { return a[i]; }
inline mask gt(vec a, vec b) { return a > b; }
inline mask lt(vec a, vec b) { return a < b; }
inline mask both(mask a, mask b) { return a & b; }
inline mask either(mask a, mask b) { return a | b; }
inline mask but_not(mask a, mask b) { return a & ~b; }
inline mask from_bools(bool a, bool b) { return mask{-int64_t(a), -int64_t(b)}; }
inline int bits(mask c) { return int(c[0] & 1) | int(c[1] & 2); }
// b ^ ((a ^ b) & c): the bits of a where c is true, of b elsewhere
inline vec select(mask c, vec a, vec b) {
    const mask ia = reinterpret_cast<mask>(a), ib = reinterpret_cast<mask>(b);
    return reinterpret_cast<vec>(ib ^ ((ia ^ ib) & c));
}

#else

struct vec {
    double v[2];
};
struct mask {
    bool v[2];
};

inline vec load(const double *p) { return vec{{p[0], p[1]}}; }
inline void store(double *p, vec a) { p[0] = a.v[0], p[1] = a.v[1]; }
inline vec splat(double a) { return vec{{a, a}}; }
inline vec add(vec a, vec b) { return vec{{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline vec sub(vec a, vec b) { return vec{{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline vec mul(vec a, vec b) { return vec{{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline double get(vec a, int i) { return a.v[i]; }
inline mask gt(vec a, vec b) { return mask{{a.v[0] > b.v[0], a.v[1] > b.v[1]}}; }
inline mask lt(vec a, vec b) { return mask{{a.v[0] < b.v[0], a.v[1] < b.v[1]}}; }
inline mask both(mask a, mask b) { return mask{{a.v[0] && b.v[0], a.v[1] && b.v[1]}}; }
inline mask either(mask a, mask b) { return mask{{a.v[0] || b.v[0], a.v[1] || b.v[1]}}; }
inline mask but_not(mask a, mask b) { return mask{{a.v[0] && !b.v[0], a.v[1] && !b.v[1]}}; }
inline mask from_bools(bool a, bool b) { return mask{{a, b}}; }
inline int bits(mask c) { return int(c.v[0]) | int(c.v[1]) << 1; }
inline vec select(mask c, vec a, vec b) {
    return vec{{c.v[0] ? a.v[0] : b.v[0], c.v[1] ? a.v[1] : b.v[1]}};
}

#endif

// The bits of a mask's lanes, lane i at bit i.
inline bool lane(mask c, int i) { return (bits(c) >> i & 1) != 0; }
inline bool any(mask c) { return bits(c) != 0; }

}  // namespace lanes
}  // namespace quorvel

#endif
