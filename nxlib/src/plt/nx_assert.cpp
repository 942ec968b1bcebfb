/*
 * Prints where a failed check stands and what it tested, then aborts the process.
 */
#include "plt/nx_assert.hpp"

#include <cstdio>
#include <cstdlib>

void nxAssertFail(const char* condition, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}
