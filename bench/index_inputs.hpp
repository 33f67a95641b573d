// The inputs of the index benchmarks, cycled: synthetic bandit-like ones (x
// uniform in [0, 1] for Bernoulli or exponential with mean 5 for the others,
// d = log(t) / n with t up to 1e5 and n up to 1e4), and those recorded from
// seeded KL-UCB runs (bench/recorded_inputs.txt, written by bench/inputs.py;
// the file named by QUORVEL_RECORDED, or that one from the working folder).
#ifndef QUORVEL_BENCH_INDEX_INPUTS_HPP
#define QUORVEL_BENCH_INDEX_INPUTS_HPP

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

struct Inputs {
    std::vector<double> x, d;
};

// count bandit-like inputs: means in [0, 1] (prob) or of mean 5
inline Inputs synthetic(bool prob, unsigned seed, int count) {
    Inputs in;
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::exponential_distribution<double> e5(0.2);
    std::uniform_int_distribution<int> t(1, 100000), n(1, 10000);
    for (int i = 0; i < count; ++i) {
        in.x.push_back(prob ? u01(g) : e5(g));
        in.d.push_back(std::log(static_cast<double>(t(g))) / n(g));
    }
    return in;
}

// The recorded inputs of one family ("Bern", "Poisson", "Exp"), with a
// word on the error stream where the file has none.
inline Inputs recorded(const char *family) {
    Inputs in;
    const char *path = std::getenv("QUORVEL_RECORDED");
    std::FILE *f = std::fopen(path ? path : "bench/recorded_inputs.txt", "r");
    char line[256], fam[32], xs[64], ds[64];
    // one input a line, to the end of the file
    while (f && std::fgets(line, sizeof line, f))
        if (line[0] != '#' && std::sscanf(line, "%31s %63s %63s", fam, xs, ds) == 3 &&
            std::strcmp(fam, family) == 0) {
            in.x.push_back(std::strtod(xs, nullptr));
            in.d.push_back(std::strtod(ds, nullptr));
        }
    if (f)
        std::fclose(f);
    if (in.x.empty())
        std::fprintf(stderr, "no recorded inputs for %s\n", family);
    return in;
}

#endif
