// Doubles side by side, for the batched search of batch.hpp, the one-input
// replay (bisect.hpp) and the lane forms of crmath.hpp: IEEE additions,
// subtractions, multiplications, divisions and ordered comparisons lane by
// lane, and per-lane masks (true or false) for selects.  Every operation
// rounds each lane as the scalar operation would, so a lane gets the same
// bits whichever form is compiled and on whatever processor.  First two
// lanes (vec, mask), then the widest form the file is compiled for
// (lanes::wide, below).
//
// The two lanes come in three forms, chosen by what the compiler offers
// (QUORVEL_LANES_GENERIC or QUORVEL_LANES_PORTABLE defined chooses the
// second or the third anywhere; the tests build all three):
// - SSE2, there on every x86-64: the instructions themselves;
// - GCC or Clang elsewhere (NEON on aarch64, or whatever vectors the target
//   has): the compiler's vector types, kept in one register where the
//   processor has 128-bit vectors and split in two where not;
// - any other compiler: a plain pair, lane by lane.
#ifndef QUORVEL_LANES_HPP
#define QUORVEL_LANES_HPP

#include <stdint.h>
#include <string.h>

#include "compiler.hpp"

#if defined(QUORVEL_LANES_PORTABLE)
#define QUORVEL_LANES_FORM 3
#elif defined(QUORVEL_LANES_GENERIC) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_LANES_FORM 2
#elif defined(__SSE2__) || defined(_M_X64)
#define QUORVEL_LANES_FORM 1
#include <emmintrin.h>
#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QUORVEL_LANES_FORM 2
#else
#define QUORVEL_LANES_FORM 3
#endif

QUORVEL_NAMESPACE_BEGIN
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
inline vec divide(vec a, vec b) { return _mm_div_pd(a, b); }
inline vec negate(vec a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }  // the sign bit flipped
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
inline vec divide(vec a, vec b) { return a / b; }
inline vec negate(vec a) { return -a; }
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
inline vec divide(vec a, vec b) { return vec{{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }
inline vec negate(vec a) { return vec{{-a.v[0], -a.v[1]}}; }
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

// The widest lanes the translation unit is compiled for: eight doubles where
// the compiler targets AVX-512, four where it targets AVX2, else the two
// lanes above.  Each form has the same operations (the wider ones also
// integer operations on the lanes' bits, and gathers from a table, where
// integer_lanes is true), with the same rounding per lane: the instructions
// are the IEEE operations, and no form fuses a multiplication and an
// addition (contraction is off, and nothing here asks for a fused
// operation).  A program that runs on processors without the wider
// instructions compiles the wide forms in files of their own, for the chosen
// target, and picks one at run time (batch_forms.hpp).
namespace wide {

#if defined(__AVX512F__) && !defined(QUORVEL_LANES_GENERIC) && !defined(QUORVEL_LANES_PORTABLE)

#define QUORVEL_INTEGER_LANES 1
constexpr int width = 8;
constexpr const char *name = "avx512";
constexpr bool integer_lanes = true;
// A comparison gives a mask register, lane i at bit i.
typedef __m512d vec;
typedef __mmask8 mask;

inline vec load(const double *p) { return _mm512_loadu_pd(p); }
inline void store(double *p, vec v) { _mm512_storeu_pd(p, v); }
inline vec splat(double a) { return _mm512_set1_pd(a); }
inline vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
inline vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
inline vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
inline vec divide(vec a, vec b) { return _mm512_div_pd(a, b); }
inline vec negate(vec a) {  // the sign bit flipped
    const __m512i sign = _mm512_set1_epi64(INT64_MIN);
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), sign));
}
// the ordered, quiet comparisons: false where either lane is a NaN, as < and >
inline mask gt(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline mask lt(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
inline mask both(mask a, mask b) { return mask(a & b); }
inline mask either(mask a, mask b) { return mask(a | b); }
inline mask but_not(mask a, mask b) { return mask(a & ~b); }
inline mask from_bits(int b) { return mask(b); }
inline int bits(mask c) { return int(c); }
inline vec select(mask c, vec a, vec b) { return _mm512_mask_blend_pd(c, b, a); }
inline bool any(mask c) { return c != 0; }
inline mask eq(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
// (masked forms with every lane on, as for the shifts below)
inline vec square_root(vec a) { return _mm512_maskz_sqrt_pd(0xff, a); }  // IEEE, correctly rounded
inline vec truncate(vec a) {
    return _mm512_maskz_roundscale_pd(0xff, a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
inline vec magnitude(vec a) {  // the sign bit cleared
    const __m512i rest = _mm512_set1_epi64(INT64_MAX);
    return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a), rest));
}

// The lanes' bits as 64-bit integers, for the reductions of crmath.hpp.
typedef __m512i ivec;
inline ivec bits_of(vec a) { return _mm512_castpd_si512(a); }
inline vec from_bits(ivec a) { return _mm512_castsi512_pd(a); }
inline ivec isplat(uint64_t a) { return _mm512_set1_epi64(static_cast<long long>(a)); }
inline ivec iadd(ivec a, ivec b) { return _mm512_add_epi64(a, b); }
inline ivec isub(ivec a, ivec b) { return _mm512_sub_epi64(a, b); }
inline ivec iand(ivec a, ivec b) { return _mm512_and_si512(a, b); }
// Shifts of every lane, the right one logical (the masked forms, with every
// lane on: the plain ones start from an undefined register, which some
// compilers warn of).
template <int n> inline ivec shift_right(ivec a) { return _mm512_maskz_srli_epi64(0xff, a, n); }
template <int n> inline ivec shift_left(ivec a) { return _mm512_maskz_slli_epi64(0xff, a, n); }
// at[index] in each lane, index counted in doubles
inline vec gather(const double *at, ivec index) {
    return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, index, at, 8);
}

#elif defined(__AVX2__) && !defined(QUORVEL_LANES_GENERIC) && !defined(QUORVEL_LANES_PORTABLE)

#define QUORVEL_INTEGER_LANES 1
constexpr int width = 4;
constexpr const char *name = "avx2";
constexpr bool integer_lanes = true;
// A comparison gives each lane all ones (true) or all zeros.
typedef __m256d vec;
typedef __m256d mask;

inline vec load(const double *p) { return _mm256_loadu_pd(p); }
inline void store(double *p, vec v) { _mm256_storeu_pd(p, v); }
inline vec splat(double a) { return _mm256_set1_pd(a); }
inline vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
inline vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
inline vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
inline vec divide(vec a, vec b) { return _mm256_div_pd(a, b); }
inline vec negate(vec a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }  // the sign bit flipped
inline mask gt(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline mask lt(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
inline mask either(mask a, mask b) { return _mm256_or_pd(a, b); }
inline mask but_not(mask a, mask b) { return _mm256_andnot_pd(b, a); }
inline mask from_bits(int b) {
    return _mm256_castsi256_pd(_mm256_set_epi64x(-int64_t(b >> 3 & 1), -int64_t(b >> 2 & 1),
                                                 -int64_t(b >> 1 & 1), -int64_t(b & 1)));
}
inline int bits(mask c) { return _mm256_movemask_pd(c); }
inline vec select(mask c, vec a, vec b) { return _mm256_blendv_pd(b, a, c); }
inline bool any(mask c) { return bits(c) != 0; }
inline mask eq(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
inline vec square_root(vec a) { return _mm256_sqrt_pd(a); }  // IEEE, correctly rounded
inline vec truncate(vec a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
// the sign bit cleared
inline vec magnitude(vec a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

// The lanes' bits as 64-bit integers, for the reductions of crmath.hpp.
typedef __m256i ivec;
inline ivec bits_of(vec a) { return _mm256_castpd_si256(a); }
inline vec from_bits(ivec a) { return _mm256_castsi256_pd(a); }
inline ivec isplat(uint64_t a) { return _mm256_set1_epi64x(static_cast<long long>(a)); }
inline ivec iadd(ivec a, ivec b) { return _mm256_add_epi64(a, b); }
inline ivec isub(ivec a, ivec b) { return _mm256_sub_epi64(a, b); }
inline ivec iand(ivec a, ivec b) { return _mm256_and_si256(a, b); }
template <int n> inline ivec shift_right(ivec a) { return _mm256_srli_epi64(a, n); }  // logical
template <int n> inline ivec shift_left(ivec a) { return _mm256_slli_epi64(a, n); }
// at[index] in each lane, index counted in doubles
inline vec gather(const double *at, ivec index) { return _mm256_i64gather_pd(at, index, 8); }

#else

constexpr int width = 2;
constexpr bool integer_lanes = false;
#if QUORVEL_LANES_FORM == 1
constexpr const char *name = "sse2";
#elif QUORVEL_LANES_FORM == 2 && defined(__ARM_NEON)
constexpr const char *name = "neon";
#elif QUORVEL_LANES_FORM == 2
constexpr const char *name = "generic";
#else
constexpr const char *name = "portable";
#endif
using lanes::vec;
using lanes::mask;
using lanes::load;
using lanes::store;
using lanes::splat;
using lanes::add;
using lanes::sub;
using lanes::mul;
using lanes::divide;
using lanes::negate;
using lanes::gt;
using lanes::lt;
using lanes::both;
using lanes::either;
using lanes::but_not;
using lanes::bits;
using lanes::select;
using lanes::any;
inline mask from_bits(int b) { return from_bools((b & 1) != 0, (b & 2) != 0); }

#endif

// The lanes with the operators of double, each lane rounded as a double
// would be: the formulas written once, over double, run on them as well.
struct value {
    vec v;
};
inline value operator+(value a, value b) { return {add(a.v, b.v)}; }
inline value operator-(value a, value b) { return {sub(a.v, b.v)}; }
inline value operator*(value a, value b) { return {mul(a.v, b.v)}; }
inline value operator/(value a, value b) { return {divide(a.v, b.v)}; }
inline value operator-(value a) { return {negate(a.v)}; }
inline value operator+(value a, double b) { return a + value{splat(b)}; }
inline value operator-(value a, double b) { return a - value{splat(b)}; }
inline value operator*(value a, double b) { return a * value{splat(b)}; }
inline value operator+(double a, value b) { return value{splat(a)} + b; }
inline value operator-(double a, value b) { return value{splat(a)} - b; }
inline value operator*(double a, value b) { return value{splat(a)} * b; }

// The lanes of known where the bit of done is set, f(x) lane by lane
// elsewhere: the one-argument path for the lanes that a lane form leaves
// open.
template <class Fn> inline value or_else(value known, int done, value x, Fn f) {
    if (done == (1 << width) - 1)
        return known;
    double xs[width], out[width];
    store(xs, x.v), store(out, known.v);
    for (int k = 0; k < width; ++k)
        if (!(done >> k & 1))
            out[k] = f(xs[k]);
    return value{load(out)};
}

}  // namespace wide

}  // namespace lanes
QUORVEL_NAMESPACE_END  // quorvel

#endif
