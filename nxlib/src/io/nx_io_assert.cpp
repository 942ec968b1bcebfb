/*
 * Reports a failed check on stderr with its source position, then aborts, so it never returns.
 */
#include "io/nx_io_assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace nxio {
void assertFail(const char* condition, const char* file, int line, const char* func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, condition);
    std::fflush(stderr);
    std::abort();
}
} // namespace nxio
