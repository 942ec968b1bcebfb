#pragma once
// Programming errors end the process with the condition's text, in every build type (the
// release builds define NDEBUG, so the standard assert would vanish there).
//
// NX_ASSERT(cond) names the condition after macro expansion, as the C library's assert does, so
// a role constant reads as its value ("dev->role == 0x01"). NX_ASSERT(cond, text) names it with
// the given text instead, where the C++ spelling differs from the text people search the
// field logs for (nullptr where the text reads "((void *)0)").

[[noreturn]] void nxAssertFail(const char* condition, const char* file, int line,
                               const char* function);

inline constexpr const char* nxAssertText(const char* condition) {
    return condition;
}
inline constexpr const char* nxAssertText(const char*, const char* text) {
    return text;
}

#define NX_ASSERT_STR_(x) #x
#define NX_ASSERT_XSTR_(x) NX_ASSERT_STR_(x)
#define NX_ASSERT(cond, ...)                                                                       \
    ((cond) ? static_cast<void>(0)                                                                 \
            : nxAssertFail(nxAssertText(NX_ASSERT_XSTR_(cond) __VA_OPT__(, ) __VA_ARGS__),         \
                           __FILE__, __LINE__, __func__))
