// Hints to the compiler, where it takes them: GCC and Clang on every
// processor; other compilers get the plain code, which means the same.
#ifndef QUORVEL_COMPILER_HPP
#define QUORVEL_COMPILER_HPP

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_UNLIKELY(c) __builtin_expect(!!(c), 0)
#define QUORVEL_NOINLINE __attribute__((noinline))
#define QUORVEL_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define QUORVEL_UNLIKELY(c) (c)
#define QUORVEL_NOINLINE __declspec(noinline)
#define QUORVEL_ALWAYS_INLINE __forceinline
#else
#define QUORVEL_UNLIKELY(c) (c)
#define QUORVEL_NOINLINE
#define QUORVEL_ALWAYS_INLINE inline
#endif

// Everything the kernels' headers define lives in quorvel's inner namespace
// QUORVEL_TARGET, which is inline, so the code names it quorvel:: alone.  A
// file compiled for a wider instruction set than the baseline (batch_form.cpp,
// once per lane form) names an inner namespace of its own: its copies of the
// headers' inline functions and templates then have names of their own, and
// the linker never takes one of them for the baseline's, which would run the
// wider instructions on a processor without them.
#ifndef QUORVEL_TARGET
#define QUORVEL_TARGET baseline
#endif
#define QUORVEL_NAMESPACE_BEGIN \
    namespace quorvel {         \
    inline namespace QUORVEL_TARGET {
#define QUORVEL_NAMESPACE_END \
    }                         \
    }

#endif
