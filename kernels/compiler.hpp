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

#endif
