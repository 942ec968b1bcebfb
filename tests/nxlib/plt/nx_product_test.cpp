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

// Identifiers that the gateways publish by a fixed value: a missing row would leave their
// ProductName invalid.
TEST(NxProduct, RowsOfFixedProductIdsExist) {
    struct Row {
        uint16_t id;
        const char* name; // nullptr: any name
    } rows[] = {
        {0xA160, nullptr},                         // every tank sender
        {0xB040, nullptr},                         // generator sets
        {0xB004, "LG RESU battery"},               // the CAN batteries
        {0xB007, "CAN-bus BMS battery (generic)"}, // until the battery names itself
        {0xB008, "Sony battery"},
        {0xB009, "Pylontech battery"},
        {0xB00A, "BYD B-Box battery"},
        {0xB00B, "PureDrive battery"},
    };
    for (const Row& r : rows) {
        const char* name = nxProductName(r.id);
        ASSERT_NE(name, nullptr) << std::hex << r.id;
        if (r.name != nullptr) {
            EXPECT_STREQ(name, r.name) << std::hex << r.id;
        }
    }
}

} // namespace
