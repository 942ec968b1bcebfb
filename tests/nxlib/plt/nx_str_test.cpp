/*
 * Checks the string builder and the hex digit helper behind plt/nx_str.hpp through exact texts,
 * returned counts and, where growth matters, buffer sizes. A small owner struct initialises a
 * builder and frees it at scope end, so table loops get a fresh one per row. The storage tests
 * come first: growth in steps, the error state that lasts, and the init variants. Number
 * formatting, escaping and URL query parts follow, and compare the text that the append calls
 * leave behind.
 */
#include "plt/nx_str.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

// A builder that frees itself at the end of a test.
struct Str {
    NxStr s;
    // The small default makes longer results cross a growth step too: "5000000000.0" needs 13
    // bytes, so 8 must become 16.
    Str(uint32_t size = 8, uint32_t step = 8) { nxStrInit(&s, size, step); }
    ~Str() { nxStrFree(&s); }
    // Copies up to the first zero byte, so text with an embedded zero has to be compared through
    // s.data and a length instead.
    std::string text() const { return nxStrData(&s); }
};

TEST(NxStr, GrowsByWholeStepsAndKeepsText) {
    Str b(16, 16);
    const std::string forty(40, 'x');
    EXPECT_EQ(nxStrAppend(&b.s, forty.c_str()), 40u);
    // 15 bytes free, 25 missing: two whole steps
    EXPECT_EQ(b.s.size, 48u);
    EXPECT_EQ(nxStrLen(&b.s), 40u);
    EXPECT_EQ(b.text(), forty);
    EXPECT_EQ(nxStrEnd(&b.s), b.s.data + 40);
    EXPECT_EQ(nxStrAppendRepeat(&b.s, "ab", 3), 6u);
    EXPECT_EQ(nxStrAppendChar(&b.s, 'c'), 1u);
    EXPECT_EQ(b.s.size, 48u); // exactly full: 47 characters and the zero
    // The 48th character needs 49 bytes with the zero, so one more step of 16 gives 64. The chop
    // below then takes this 'd' off again.
    nxStrAppendChar(&b.s, 'd');
    EXPECT_EQ(b.s.size, 64u);
    nxStrChop(&b.s);
    std::string expected = forty;
    for (int i = 0; i < 3; ++i)
        expected += "ab";
    EXPECT_EQ(b.text(), expected + "c");
}

TEST(NxStr, FixedSizeBuilderFailsStickily) {
    // Step 0 forbids growth: 8 bytes hold seven characters and the zero, and the eighth character
    // fails.
    Str b(8, 0);
    EXPECT_EQ(nxStrAppend(&b.s, "1234567"), 7u);
    EXPECT_EQ(b.s.error, 0);
    EXPECT_EQ(nxStrAppendChar(&b.s, '8'), 0u);
    EXPECT_EQ(b.s.error, 1);
    EXPECT_EQ(b.text(), "invalid str.");
    EXPECT_EQ(nxStrLen(&b.s), 0u);
    // "x" alone would fit in 8 bytes; it is refused because the error is already set, and nxStrSet
    // does not clear it.
    EXPECT_EQ(nxStrAppend(&b.s, "x"), 0u);
    EXPECT_EQ(nxStrSet(&b.s, "x"), 0u);
    EXPECT_EQ(nxStrAppendPrintf(&b.s, "%d", 5), 0u);
    EXPECT_EQ(b.text(), "invalid str.");
}

TEST(NxStr, InitVariantsHoldExactly) {
    NxStr s;
    // The explicit length carries the text past its embedded zero: 7 characters plus the closing
    // zero give size 8.
    ASSERT_EQ(nxStrInitFrom(&s, "abc\0def", 7), 1);
    EXPECT_EQ(s.size, 8u);
    EXPECT_EQ(s.step, 8u);
    EXPECT_EQ(nxStrLen(&s), 7u);
    EXPECT_EQ(std::string(s.data, 7), std::string("abc\0def", 7));
    nxStrFree(&s);
    EXPECT_EQ(s.error, 1);
    EXPECT_STREQ(nxStrData(&s), "invalid str.");

    ASSERT_EQ(nxStrInitPrintf(&s, "%s-%04d", "id", 42), 1);
    EXPECT_STREQ(nxStrData(&s), "id-0042");
    EXPECT_EQ(s.size, 8u);
    EXPECT_EQ(s.step, 100u);
    // Returns the new total length, 7 + 3 = 10, whereas nxStrAppendRepeat above returns just the
    // characters it added.
    EXPECT_EQ(nxStrAppendPrintf(&s, "/%x", 255), 10u);
    EXPECT_STREQ(nxStrData(&s), "id-0042/ff");
    EXPECT_EQ(nxStrSet(&s, "new"), 3u);
    EXPECT_STREQ(nxStrData(&s), "new");
    nxStrFree(&s);
}

TEST(NxStr, IntegerWidths) {
    struct Row {
        int32_t value;
        // Counts digits without the sign: -99 fits width 2 and appends three characters, while
        // -100 becomes two '#'. Zero still prints at width 0.
        uint32_t width;
        const char* text;
        uint32_t n;
    } rows[] = {
        {123, 2, "##", 2},
        {99, 2, "99", 2},
        {-99, 2, "-99", 3},
        {-100, 2, "##", 2},
        {0, 0, "0", 1},
        {5, 0, "", 0},
        {2147483647, 10, "2147483647", 10},
        {-2147483647 - 1, 10, "-2147483648", 11},
        {-2147483647 - 1, 9, "#########", 9},
        {1, 11, "", 0}, // widths above 10 append nothing
    };
    for (const Row& r : rows) {
        Str b;
        EXPECT_EQ(nxStrAppendIntWidth(&b.s, r.value, r.width), r.n) << r.value << "/" << r.width;
        EXPECT_EQ(b.text(), r.text) << r.value << "/" << r.width;
    }
    Str b;
    nxStrAppendIntStr(&b.s, -7, " V");
    nxStrAppendIntFmt(&b.s, 7, 3, " %03d");
    EXPECT_EQ(b.text(), "-7 V 007");
}

TEST(NxStr, FixedPoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        // The width limits the integer digits alone, so 123.4 at width 2 keeps its fraction:
        // "##.4".
        uint32_t width, decimals;
        // With 1, spaces follow the number up to width + decimals + 1 characters: 3 + 1 + 1 = 5
        // for "1.3  ". A minus sign uses up one of them.
        int fill;
        // Halves round away from zero (-12.5 gives "-13"), and a value that rounds to zero loses
        // its sign.
        double x;
        const char* text;
    } rows[] = {
        {10, 2, 0, 3.14159, "3.14"},
        {10, 2, 0, -0.004, "0.00"},
        {10, 2, 0, -1.999, "-2.00"},
        {10, 0, 0, 12.5, "13"},
        {10, 0, 0, 12.4, "12"},
        {10, 0, 0, -12.5, "-13"},
        {10, 1, 0, 0.96, "1.0"},
        {10, 3, 0, 0.05, "0.050"},
        {2, 1, 0, 123.4, "##.4"},
        {3, 1, 1, 1.25, "1.3  "},
        {3, 1, 1, -1.25, "-1.3 "},
        {2, 2, 1, 99.999, "##.00"}, // rounding carries into an integer part that does not fit
        {10, 1, 0, 5e9, "5000000000.0"},
        {4, 1, 0, nan, "####.#"},
        {2, 0, 1, -inf, "## "},
        {10, 12, 0, 0.5, "0.500000000"}, // decimals capped at 9
    };
    for (const Row& r : rows) {
        Str b;
        const uint32_t n = nxStrAppendFixed(&b.s, r.width, r.decimals, r.fill, r.x);
        EXPECT_EQ(b.text(), r.text) << r.x;
        EXPECT_EQ(n, b.text().size()) << r.x;
    }
    Str b;
    // -3.25 and 0.125 are exact in binary, so both are true ties and show the rounding rule.
    nxStrAppendFloatStr(&b.s, 1, " A", -3.25);
    nxStrAppendFloat(&b.s, 2, 0.125);
    EXPECT_EQ(b.text(), "-3.3 A0.13");
}

TEST(NxStr, EscapeAndUnescape) {
    struct Row {
        const char* plain;
        const char* escaped;
    } rows[] = {
        {"a\nb", "a\\nb"},
        {"\r", "\\r"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"it's", "it\\'s"},
        {"back\\slash", "back\\\\slash"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const Row& r : rows) {
        Str e;
        nxStrAppendEscaped(&e.s, r.plain);
        EXPECT_EQ(e.text(), r.escaped);
        Str u;
        // Feeds the expected escaped text, not the builder's output, so a fault in one direction
        // cannot hide one in the other.
        nxStrAppendUnescaped(&u.s, r.escaped);
        EXPECT_EQ(u.text(), r.plain);
    }
    Str u;
    EXPECT_EQ(nxStrAppendUnescaped(&u.s, "x\\qy\\"), 3u); // other characters lose the backslash,
    EXPECT_EQ(u.text(), "xqy");                           // a trailing one ends the text
}

TEST(NxStr, UrlCharactersAndQueryParts) {
    struct Row {
        // '\xE9' is negative where char is signed; it must still give two hex digits.
        char c;
        const char* text;
    } rows[] = {{'a', "a"},   {'Z', "Z"},    {'0', "0"},      {'#', "#"},     {'_', "_"},
                {'-', "-"},   {'.', "."},    {'/', "/"},      {' ', "%20"},   {'&', "%26"},
                {'%', "%25"}, {'\n', "%0A"}, {'\xE9', "%E9"}, {'\x7F', "%7F"}};
    for (const Row& r : rows) {
        Str b;
        nxStrAppendUrlChar(&b.s, r.c);
        EXPECT_EQ(b.text(), r.text) << int(r.c);
    }
    Str q(4, 4);
    nxStrAppendKeyIdxInt(&q.s, "v", 2, -5);
    nxStrAppendKeyIdxFloat(&q.s, "f", 0, 2, 1.5);
    // The '&' inside the value becomes %26, otherwise it would read as the start of another key.
    nxStrAppendKeyIdxText(&q.s, "t", 1, "a b&c");
    nxStrAppendKeyIdxArrFloat(&q.s, "a", 3, 1, 0.25);
    nxStrAppendKeyInt(&q.s, "n", 7);
    nxStrAppendKeyFloat(&q.s, "x", 0, 2.5);
    nxStrAppendKeyText(&q.s, "s", "/p.q");
    EXPECT_EQ(q.text(), "&v2=-5&f0=1.50&t1=a%20b%26c&a3[]=0.3&n=7&x=3&s=/p.q");
}

TEST(NxHexDigit, DigitsOfBothCasesAndTheirNeighbours) {
    // The -1 rows include the characters just outside '0'-'9', 'A'-'F' and 'a'-'f', which catches
    // a range that is off by one.
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
        {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'x', -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nxHexDigit(c.c), c.value) << "'" << c.c << "'";
    }
}

} // namespace
