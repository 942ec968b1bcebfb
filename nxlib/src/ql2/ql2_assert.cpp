/*
 * Prints a failed QL2_ASSERT's place and condition to stderr, flushes it, then aborts the process.
 */
#include "ql2/ql2_assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace ql2detail {
void assertFail(const char* condition, const char* file, int line, const char* func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, condition);
    std::fflush(stderr);
    std::abort();
}
} // namespace ql2detail
