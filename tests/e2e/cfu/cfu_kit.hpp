/*
 * Sets up a cfu run end to end: a virtual bus, a simulated device at address 0x22, update files in
 * a temporary directory, and cfu as a child process. A test adjusts the result of deviceConfig(),
 * passes it to startDevice(), which waits for the address claim, writes its files with file() and
 * then runs cfu(). The hub's environment ties the process to the bus the device is on. TearDown
 * stops the device and removes the files.
 */
#pragma once
// What the cfu end-to-end tests share: a virtual bus, an updatable device on it, update files
// written by the test, and cfu run as a process with its real command line.
#include "sim/can/nxupd/upd_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace cfukit {

using Bytes = std::vector<uint8_t>;
constexpr nxtest::Ms kWait{8000};
constexpr uint8_t kDev = 0x22;

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The cast wraps at 256: with seed 2 the bytes run 2, 9, 16 and reach 261 - 256 = 5 at index
    // 37.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// A cfum block: its product ids and bytes, the image split into firmware elements.
struct Block {
    std::vector<std::string> productIds;
    Bytes image;
};

inline std::string cfumText(const std::vector<Block>& blocks) {
    std::string x = "<?xml version=\"1.0\"?>\n<cfum minCfuVersion=\"2.0.0\" cfumVersion=\"1.0\">\n"
                    "<minBlVersion>2.0.0</minBlVersion>\n";
    for (const Block& b : blocks) {
        x += "<block>\n";
        for (const std::string& id : b.productIds)
            x += "<productId>" + id + "</productId>\n";
        const std::string h = hex(b.image);
        // 1000 hex digits are 500 bytes, and the even length keeps both digits of a byte in one
        // element. An image of 1500 bytes becomes three firmware elements, and an empty one gets
        // none.
        for (size_t at = 0; at < h.size(); at += 1000)
            x += "<firmware>" + h.substr(at, 1000) + "</firmware>\n";
        x += "</block>\n";
    }
    return x + "</cfum>\n";
}

// Every settings register of the migration tables, each with a value of its own.
inline std::map<uint16_t, Bytes> settings() {
    std::map<uint16_t, Bytes> r;
    // Counts up so that no two registers hold the same value: lowest byte first, 0xEDEF gets
    // 0x0110 and the last, 0xEDE9, 0x012C. The second byte keeps each value above the 100 that the
    // migration takes off one of them.
    uint8_t x = 0x10;
    for (uint16_t reg :
         {0xEDEF, 0xEDFC, 0xEDF7, 0xEDF6, 0xEDF2, 0xEDF1, 0xEDF0, 0xEDD9, 0xEDFF, 0xEDFE,
          0xEDFD, 0xEDF4, 0xEDEE, 0xEDF5, 0xEDFA, 0xEDF9, 0xEDF8, 0xEDF3, 0xEDEB, 0x0350,
          0x0351, 0x0352, 0x0353, 0x100A, 0xEDBA, 0xEDB9, 0xEDEA, 0xEDED, 0xEDE9})
        r[reg] = {x++, 0x01, 0x00, 0x00};
    return r;
}

inline simcan::UpdDeviceConfig deviceConfig(const std::string& socket) {
    simcan::UpdDeviceConfig c;
    c.node.label = "upd";
    c.node.name = {0xC0469900, 0x34A00011};
    c.node.address = kDev;
    c.node.socket = socket;
    c.units = {{.instance = 0, .productId = 0x0108, .flags = 1, .appVersion = 0x020105}};
    c.bootVersion = 0x020100;
    c.registers = settings();
    c.newVersion = 0x020300;
    return c;
}

class CfuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(hub.ok()) << hub.error();
        // mkdtemp writes the final name into this array, so it can't be a pointer to a string
        // literal.
        char dir[] = "/tmp/cfu_e2eXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (device)
            device->stop();
        for (const std::string& f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    void startDevice(simcan::UpdDeviceConfig c) {
        device = std::make_unique<simcan::UpdDevice>(std::move(c));
        std::string error;
        ASSERT_TRUE(device->start(&error)) << error;
        ASSERT_TRUE(nxtest::waitUntil([&] { return device->claimed(); }, kWait));
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        // rmdir in TearDown needs an empty directory, so each file written here is noted for
        // removal.
        files_.push_back(path);
        return path;
    }

    std::unique_ptr<nxtest::Process> cfu(std::vector<std::string> args) {
        nxtest::ProcessOptions o;
        o.env = hub.env();
        args.insert(args.begin(), {"-c", "vbus:0"});
        return std::make_unique<nxtest::Process>(nxtest::binPath("cfu"), args, o);
    }

    nxtest::VbusHub hub;
    std::unique_ptr<simcan::UpdDevice> device;
    std::string dir_;
    std::vector<std::string> files_;
};

} // namespace cfukit
