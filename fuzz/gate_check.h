// The invariant check of fbgate's fuzz targets: a violation prints where
// and aborts, which libFuzzer keeps as a finding (and the replay fails on).
#ifndef FBGATE_FUZZ_GATE_CHECK_H
#define FBGATE_FUZZ_GATE_CHECK_H

#include <cstdio>
#include <cstdlib>

#define GATE_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "invariant violated at %s:%d: %s\n", __FILE__, __LINE__, #cond);            \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

#endif
