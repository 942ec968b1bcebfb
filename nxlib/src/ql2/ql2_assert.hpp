#pragma once
// Assertions of the stack that stay active in release builds: a broken invariant of the frame
// handler or the system model ends the process with the condition's text.

namespace ql2detail {
[[noreturn]] void assertFail(const char* condition, const char* file, int line, const char* func);
}

#define QL2_ASSERT(cond)                                                                           \
    ((cond) ? static_cast<void>(0) : ::ql2detail::assertFail(#cond, __FILE__, __LINE__, __func__))
