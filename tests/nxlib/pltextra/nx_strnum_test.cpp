/*
 * Runs nxStrToInt and nxStrToFloat over tables of texts and compares both the value and errno.
 * errno is set to 12345 before each call, so an expected 0 proves that the function cleared it.
 */
#include "plt/nx_strnum.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

// Text without a number gives 0 and EINVAL, and trailing characters are ignored. Values out of
// range are clamped to INT_MAX or INT_MIN with errno 0, so a caller cannot detect the overflow
// through errno.
TEST(NxStrToInt, HexadecimalDecimalOrNothing) {
    const struct {
        const char* text;
        int value;
        int error;
    } cases[] = {
        {"0x1F", 31, 0},
        {"0x1f", 31, 0},
        {"31", 31, 0},
        {"-5", -5, 0},
        {" 12", 12, 0},
        {"12abc", 12, 0},
        {"0", 0, 0},
        {"0xZZ", 0, 0},
        {"0X10", 0, 0}, // only "0x" is the prefix
        {"abc", 0, EINVAL},
        {"", 0, EINVAL},
        {"-", 0, EINVAL},
        {"99999999999", INT_MAX, 0},
        {"-99999999999", INT_MIN, 0},
        {"0xFFFFFFFFF", INT_MAX, 0},
    };
    for (const auto& c : cases) {
        errno = 12345;
        EXPECT_EQ(nxStrToInt(c.text), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
    }
}

TEST(NxStrToFloat, HexadecimalIntegerOrDecimal) {
    const struct {
        const char* text;
        float value;
        int error;
    } cases[] = {
        {"0x10", 16.0f, 0}, {"2.5", 2.5f, 0},    {"-0.25V", -0.25f, 0},
        {"7", 7.0f, 0},     {"x", 0.0f, EINVAL}, {"", 0.0f, EINVAL},
    };
    for (const auto& c : cases) {
        errno = 12345;
        EXPECT_FLOAT_EQ(nxStrToFloat(c.text), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
    }
}

} // namespace
