#include "plt/nx_product.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(NxProduct, TableIsSortedUniqueAndNamed) {
    size_t n = 0;
    const NxProduct* rows = nxProductTable(&n);
    ASSERT_GT(n, 1u);
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NE(rows[i].name, nullptr);
        EXPECT_FALSE(std::string(rows[i].name).empty());
        EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
        if (i > 0) {
            EXPECT_LT(rows[i - 1].id, rows[i].id) << rows[i].name;
        }
        EXPECT_STREQ(nxProductName(rows[i].id), rows[i].name);
    }
}

TEST(NxProduct, Lookup) {
    EXPECT_STREQ(nxProductName(0xFFFF), "No product set");
    EXPECT_EQ(nxProductName(0x0000), nullptr);
    EXPECT_EQ(nxProductName(0x1FFFF), nullptr); // would alias 0xFFFF if truncated to 16 bits
    EXPECT_EQ(nxProductName(0x10000 + 0x0203), nullptr);
    EXPECT_STREQ(nxProductName(0x0203), "Tallis 700 battery monitor");
}

} // namespace
