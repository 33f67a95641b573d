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
    double next() {
        double v = 0.0;
        if (size >= sizeof v) {
            std::memcpy(&v, data, sizeof v);
            data += sizeof v;
            size -= sizeof v;
        }
        return v;
    }
    int next_int() {
        int v = 0;
        if (size >= sizeof v) {
            std::memcpy(&v, data, sizeof v);
            data += sizeof v;
            size -= sizeof v;
        }
        return v;
    }
};

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            std::fprintf(stderr, "property failed: %s\n", #cond);     \
            std::abort();                                             \
        }                                                             \
    } while (0)

#endif
