// Reading fuzzer bytes as doubles, and the property check of the harnesses.
#ifndef QUORVEL_FUZZ_COMMON_HPP
#define QUORVEL_FUZZ_COMMON_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../kernels/quorvel.h"

struct Bytes {
    const uint8_t *data;
    size_t size;
    // The next value of type T from the bytes, or zero once they run out.
    template <class T>
    T take() {
        T v = 0;
        if (size >= sizeof v) {
            std::memcpy(&v, data, sizeof v);
            data += sizeof v;
            size -= sizeof v;
        }
        return v;
    }
    double next() { return take<double>(); }
    int next_int() { return take<int>(); }
};

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            std::fprintf(stderr, "property failed: %s\n", #cond);     \
            std::abort();                                             \
        }                                                             \
    } while (0)

#endif
