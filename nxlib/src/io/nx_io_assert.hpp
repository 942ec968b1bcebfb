#pragma once
// Assertions of the io library that stay active in release builds. The condition text is
// macro-expanded, so a constant such as NX_REMOTE_DEV_CLIENT reads as its value in the message.

namespace nxio {
[[noreturn]] void assertFail(const char* condition, const char* file, int line, const char* func);
}

#define NX_IO_STR_(x) #x
#define NX_IO_XSTR_(x) NX_IO_STR_(x)
#define NX_IO_ASSERT(cond)                                                                         \
    ((cond) ? static_cast<void>(0)                                                                 \
            : ::nxio::assertFail(NX_IO_XSTR_(cond), __FILE__, __LINE__, __func__))
