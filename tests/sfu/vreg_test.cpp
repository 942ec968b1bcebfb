// Register descriptions: value notation, byte order, versions, conditions, the automatic battery
// voltage and the loading of the built-in list and of a file's own list.
#include "sfu/src/vreg.hpp"

#include "tests/support/sfu_firmware_writer.hpp"

#include <gtest/gtest.h>

using namespace nxdirect;

// Checks, without a device, how VregList and Vreg turn the descriptions of a firmware file into
// values, limits and conditions. Attributes come as decimal or 0x text and are kept as hex text
// with the most significant digit first, while device bytes run the other way, and the text and
// byte helpers convert between the two. The limit, condition and battery voltage checks work on
// that text. The list tests then check what load builds from the built-in rows or from a file's
// own.
TEST(SfuVregText, AttributeValuesAndByteOrder) {
    EXPECT_EQ(hexTextFromAttribute("1"), "01");
    EXPECT_EQ(hexTextFromAttribute("255"), "FF");
    EXPECT_EQ(hexTextFromAttribute("300"), "012C");
    // Decimal numbers are widened to one, two or four bytes, so 70000, which is 0x11170, gets
    // eight digits; 0x text keeps the digits it has.
    EXPECT_EQ(hexTextFromAttribute("70000"), "00011170");
    EXPECT_EQ(hexTextFromAttribute("0x0019"), "0019");
    EXPECT_EQ(hexTextFromAttribute("0x40000"), "40000");
    EXPECT_EQ(hexTextFromAttribute("0xedf7"), "EDF7"); // file values are normalised

    EXPECT_EQ(hexBytesFromText("1234", 2), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(hexBytesFromText("1234", 4), (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
    // Bytes are taken from the end of the text: a lone leading digit is dropped and missing bytes
    // are 0.
    EXPECT_EQ(hexBytesFromText("123", 2), (std::vector<uint8_t>{0x23, 0x00}));
    EXPECT_EQ(hexBytesFromText("AABBCCDDEE", 2), (std::vector<uint8_t>{0xEE, 0xDD}));
    EXPECT_EQ(hexBytesFromText("", 1), (std::vector<uint8_t>{0}));

    EXPECT_EQ(hexTextSwapBytes("1234"), "3412");
    EXPECT_EQ(hexTextSwapBytes("12345678"), "78563412");
    // Here the pairs are counted from the front, so the odd digit 3 is what moves ahead of 12.
    EXPECT_EQ(hexTextSwapBytes("123"), "312");
    EXPECT_EQ(hexTextSwapBytes(""), "");

    EXPECT_EQ(parseRegister("0xEDF7"), 0xEDF7u);
    EXPECT_EQ(parseRegister("256"), 256u);

    Vreg v;
    const uint8_t bytes[] = {0x34, 0x12};
    v.setValueBytes(bytes, 2);
    EXPECT_EQ(v.value, "1234");
}

TEST(SfuVregText, Versions) {
    struct Row {
        const char* text;
        int value;
    };
    // Two parts of up to two digits each, packed as hex; a v between them separates like a dot.
    const Row rows[] = {{"", 0},         {"0", 0},      {"1.16", 0x116},
                        {"3.00", 0x300}, {"v1 02", -1}, {"1v16", 0x116},
                        {"1.2.3", -1},   {"100.1", -1}, {"abc", -1}};
    for (const Row& row : rows) {
        EXPECT_EQ(vregVersion(row.text), row.value) << row.text;
    }
}

TEST(SfuVreg, LimitsAndConditions) {
    Vreg v;
    v.value = "11";
    v.max = "10";
    EXPECT_EQ(v.inLimits(), -4);
    // Limits are inclusive: 0x10 passes a max of 10, and an empty min sets no bound.
    v.value = "10";
    EXPECT_EQ(v.inLimits(), 0);
    v.min = "0C";
    v.value = "0B";
    EXPECT_EQ(v.inLimits(), -4);

    Vreg c;
    EXPECT_TRUE(vregConditionsMatch({}, c));
    c.conditions["caps"] = "0200";
    EXPECT_FALSE(vregConditionsMatch({}, c));
    // A condition is a bit mask: 0x0001 lacks bit 0x0200, 0x1201 has it.
    EXPECT_FALSE(vregConditionsMatch({{"caps", "0001"}}, c));
    EXPECT_TRUE(vregConditionsMatch({{"caps", "1201"}}, c));
    c.conditions["is_mppt"] = "01";
    // Every condition has to hold, and a group that was not published counts as failed.
    EXPECT_FALSE(vregConditionsMatch({{"caps", "1201"}}, c));
    EXPECT_TRUE(vregConditionsMatch({{"caps", "1201"}, {"is_mppt", "01"}}, c));
    Vreg wide;
    wide.conditions["caps"] = "40000";
    // Bit 0x40000 lies above 16 bits, so the comparison needs the full width of the value.
    EXPECT_TRUE(vregConditionsMatch({{"caps", "00041000"}}, wide));
    EXPECT_FALSE(vregConditionsMatch({{"caps", "0000FFFF"}}, wide));
}

TEST(SfuVreg, AutomaticBatteryVoltage) {
    struct Row {
        const char* absorption; // group texts as read (most significant first)
        const char* floatV;
        const char* own;
        const char* expected;
    };
    const Row rows[] = {
        {"05A0", "0564", "00", "0C"}, // 14.40 V / 13.80 V: 12 V
        {"06D6", "06D6", "00", "0C"}, // exactly 17.50 V stays 12 V
        {"06D7", "0500", "00", "18"}, // 17.51 V: 24 V
        {"0AF0", "0500", "00", "18"}, // 28.00 V: 24 V
        {"0DAC", "0500", "00", "18"}, // 35.00 V: 24 V
        {"0DAD", "0500", "00", "30"}, // 35.01 V: 48 V
        {"0B40", "1680", "00", "30"}, // 24 V first, then 57.60 V: 48 V
        {"1680", "0B40", "00", "30"}, {"1680", "0B40", "18", "18"}, // a fixed battery voltage stays
    };
    for (const Row& row : rows) {
        Vreg v;
        // Groups are looked up by name; from 0x06D7 on one of them makes 24 V and from 0x0DAD on
        // 48 V, the higher result winning in either order.
        v.auto_bat = "absorption_voltage,float_voltage";
        v.value = row.own;
        v.autoBatteryVoltage(
            {{"absorption_voltage", row.absorption}, {"float_voltage", row.floatV}});
        EXPECT_EQ(v.value, row.expected) << row.absorption << " " << row.floatV;
    }
    Vreg missing;
    missing.auto_bat = "absorption_voltage,float_voltage";
    missing.value = "00";
    // Without either voltage the result falls to 12 V, 0C.
    missing.autoBatteryVoltage({});
    EXPECT_EQ(missing.value, "0C");
}

TEST(SfuVregList, BuiltInDescriptions) {
    FirmwareTree tree;
    firmwareParse(nxtest::sfuFirmwareXml({}), tree);
    VregList list;
    list.load(tree);
    const auto& all = list.descriptions();
    ASSERT_EQ(all.size(), 56u);
    EXPECT_TRUE(list.descriptionsLoaded());
    auto it = all.begin();
    EXPECT_EQ(it->label, "is_mppt");
    // A row with a preset value counts as done from the start; a row still to be read starts at
    // status 2.
    EXPECT_EQ(it->value, "01");
    EXPECT_EQ(it->status, 0);
    EXPECT_EQ(it->productids, "0x0300,0xA040:0xA07F");
    std::advance(it, 2);
    EXPECT_EQ(it->label, "capabilities_reg");
    EXPECT_EQ(it->get, 0x0140u);
    // 0xFFFE marks a row that is read and not written back, whereas 0xFFFF stands for no set
    // attribute.
    EXPECT_EQ(it->set, 0xFFFEu);
    EXPECT_EQ(it->minver, "1.16");
    EXPECT_EQ(it->status, 2);
    EXPECT_EQ(it->conditions.at("is_mppt"), "01");
    std::advance(it, 19); // row 22
    EXPECT_EQ(it->label, "has_alt_rx_function");
    EXPECT_EQ(it->conditions.at("caps"), "40000");
    std::advance(it, 4); // row 26
    EXPECT_EQ(it->label, "battery_voltage1");
    EXPECT_EQ(it->auto_bat, "absorption_voltage,float_voltage");
    EXPECT_EQ(all.back().label, "battery_voltage_setting3");
    EXPECT_EQ(all.back().get, 0xEDEAu);
    EXPECT_EQ(all.back().set, 0xEDEFu);
    // Labels are unique, every description has one.
    std::set<std::string> labels;
    for (const Vreg& v : all) {
        EXPECT_TRUE(labels.insert(v.label).second) << v.label;
    }
}

TEST(SfuVregList, FileDescriptionsReplaceTheBuiltInOnes) {
    nxtest::SfuFirmwareLayout layout;
    layout.vregs = R"(<!-- ours -->
        <vreg label="soc" get="0x0FFF" min="0x0010" max="1000" productids="0x0203" mask="0x3"/>
        <vreg label="preset" group="kind" value="0x00ab"/>
        <other/>)";
    FirmwareTree tree;
    firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
    VregList list;
    list.load(tree);
    // The XML comment and the other element are passed over.
    ASSERT_EQ(list.descriptions().size(), 2u);
    const Vreg& soc = list.descriptions().front();
    EXPECT_EQ(soc.get, 0x0FFFu);
    EXPECT_EQ(soc.set, 0xFFFFu);
    EXPECT_EQ(soc.min, "0010");
    EXPECT_EQ(soc.max, "03E8");
    // An attribute that is no known field becomes a condition under its own name.
    EXPECT_EQ(soc.conditions.at("mask"), "3");
    EXPECT_EQ(list.descriptions().back().value, "00AB");
    EXPECT_EQ(list.descriptions().back().status, 0);

    layout.vregs = R"(<vreg label="a" get="1"/><vreg label="a" get="2"/>)";
    firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
    VregList dup;
    EXPECT_THROW(dup.load(tree), settings_error);
    layout.vregs = R"(<vreg get="1"/><vreg get="2"/>)"; // two without a label are the same
    firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
    VregList unnamed;
    EXPECT_THROW(unnamed.load(tree), settings_error);
    layout.vregs = R"(<vreg/>)";
    firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
    VregList bare;
    // An element without attributes has no attribute node in the property tree, so the lookup
    // itself throws.
    EXPECT_THROW(bare.load(tree), boost::property_tree::ptree_bad_path);
}
