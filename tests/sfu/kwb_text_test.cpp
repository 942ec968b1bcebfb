// The NX.Text block parser of the link: checksums, HEX frames in between, over-long blocks.
#include "kwb_serial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using nxdirect::KwbTextParser;

namespace {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// A block as a device sends it: fields, then "Checksum" with the byte that brings the sum of
// the whole block to 0 (plus `adjust` for a wrong one).
std::string block(const Fields& fields, int adjust = 0) {
    std::string out;
    for (const auto& [label, value] : fields) {
        out += "\r\n" + label + "\t" + value;
    }
    out += "\r\nChecksum\t";
    unsigned sum = 0;
    for (const char c : out) {
        sum += static_cast<uint8_t>(c);
    }
    out.push_back(static_cast<char>((256 - sum % 256 + adjust) % 256));
    return out;
}

struct Collector {
    KwbTextParser parser;
    Fields fields;

    void feed(const std::string& bytes) {
        for (const char c : bytes) {
            parser.feed(
                static_cast<uint8_t>(c),
                [](void* ctx, const std::string& label, const std::string& value) {
                    static_cast<Collector*>(ctx)->fields.emplace_back(label, value);
                },
                this);
        }
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& f : fields) {
            out.push_back(f.first);
        }
        return out;
    }
};

} // namespace

TEST(KwbTextParserTest, ValidBlockYieldsItsFieldsAndTheChecksumField) {
    Collector c;
    const std::string b = block({{"FW", "0150"}, {"SER#", "AB1234"}});
    c.feed(b);
    ASSERT_EQ(c.fields.size(), 3u);
    EXPECT_EQ(c.fields[0], Field("FW", "0150"));
    EXPECT_EQ(c.fields[1], Field("SER#", "AB1234"));
    EXPECT_EQ(c.fields[2], Field("Checksum", std::string(1, b.back())));
    EXPECT_EQ(c.parser.textErrors(), 0);
}

TEST(KwbTextParserTest, LabelsKeepTheirCaseAndValuesTheirBlanks) {
    Collector c;
    c.feed(block({{"pid", "0xA053"}, {"PROD", "MPPT 75 | 15"}}));
    EXPECT_EQ(c.labels(), (std::vector<std::string>{"pid", "PROD", "Checksum"}));
    EXPECT_EQ(c.fields[1].second, "MPPT 75 | 15");
    // Only the closing label as the devices write it ends a block.
    Collector upper;
    std::string b = block({{"V", "12800"}});
    b.replace(b.find("Checksum"), 8, "CHECKSUM");
    upper.feed(b);
    EXPECT_TRUE(upper.fields.empty());
}

TEST(KwbTextParserTest, ChangedByteIsRejectedAndCounted) {
    Collector c;
    std::string b = block({{"FW", "0150"}, {"SER#", "AB1234"}});
    b[5] = '2';
    c.feed(b);
    EXPECT_TRUE(c.fields.empty());
    EXPECT_EQ(c.parser.textErrors(), 1);
    c.feed(block({{"V", "1"}}));
    EXPECT_EQ(c.labels(), (std::vector<std::string>{"V", "Checksum"}));
}

TEST(KwbTextParserTest, HexFrameBetweenBlocksAndInsideABlock) {
    // Between blocks: the frame and its line end are dropped; the next block still checks out.
    Collector c;
    c.feed(block({{"V", "12800"}}) + ":154\n" + block({{"I", "-100"}}));
    EXPECT_EQ(c.labels(), (std::vector<std::string>{"V", "Checksum", "I", "Checksum"}));
    EXPECT_EQ(c.parser.textErrors(), 0);

    // Inside a block: the part before the frame is lost, the rest fails its checksum.
    Collector mid;
    const std::string b = block({{"V", "12800"}, {"I", "-100"}});
    const size_t cut = b.find("\r\nI");
    mid.feed(b.substr(0, cut) + ":154\n" + b.substr(cut));
    EXPECT_TRUE(mid.fields.empty());
    EXPECT_EQ(mid.parser.textErrors(), 1);
}

TEST(KwbTextParserTest, ChecksumByteThatIsAColonStartsAFrame) {
    // "V" 10039 gives the checksum byte ':', which the parser takes for the start of a frame.
    Collector c;
    const std::string b = block({{"V", "10039"}});
    ASSERT_EQ(b.back(), ':');
    c.feed(b);
    EXPECT_TRUE(c.fields.empty());
}

TEST(KwbTextParserTest, OverLongBlockIsDroppedAndErrorsStopAt255) {
    Collector c;
    c.feed("\r\nV\t" + std::string(1020, '1')); // 1024 bytes: still collecting
    EXPECT_EQ(c.parser.textErrors(), 0);
    c.feed("1"); // the 1025th byte drops the buffer
    EXPECT_EQ(c.parser.textErrors(), 1);
    c.feed(block({{"V", "1"}}));
    EXPECT_EQ(c.labels(), (std::vector<std::string>{"V", "Checksum"}));
    for (int i = 0; i < 300; ++i) {
        c.feed(block({{"V", "1"}}, 1));
    }
    EXPECT_EQ(c.parser.textErrors(), 255);
}
