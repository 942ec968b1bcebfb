#pragma once
// Programming errors end the process with the condition's text, in every build type (the
// release builds define NDEBUG, so the standard assert would vanish there).
#include <cstdio>
#include <cstdlib>

#define NX_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__,        \
                         __func__, #cond);                                                         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
