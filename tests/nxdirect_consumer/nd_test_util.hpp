/*
 * Builds wire input for a link under test and collects what the link hands back. The frame
 * builders return strings that feed() pushes into the link, and bindRecorder routes the link's
 * callbacks into one Recorder, whose lists a test then reads. Bind the recorder before feeding,
 * and keep it alive as long as the link can call back. The builders' sumError defaults to 0, which
 * gives a matching checksum.
 */
#pragma once
// Shared by the link, store and bridge tests: TEXT blocks with a correct (or deliberately
// wrong) checksum, HEX frames with their sum, and a link whose callbacks record everything.
#include "nd_link.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/log_capture.hpp"
#include "types/nx_variant.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ndtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "\r\n<label>\t<value>" per field, then the checksum field; `sumError` is added to the
// checksum byte to spoil it.
inline std::string textBlock(const Fields& fields, int sumError = 0) {
    std::string s;
    for (const auto& [label, value] : fields) {
        s += "\r\n" + label + "\t" + value;
    }
    s += "\r\nCHECKSUM\t";
    uint8_t sum = 0;
    for (unsigned char c : s) {
        sum = static_cast<uint8_t>(sum + c);
    }
    // Makes all bytes of the block, this one included, add up to 0 modulo 256. If the sum so far
    // is 0x30, the byte is 0xD0; with sumError 1 it is 0xD1 and the total ends at 1.
    s += static_cast<char>(static_cast<uint8_t>(0x100 - sum + sumError));
    return s;
}

// ":<command><bytes><checksum>\n" with the bytes as given (id and flags included).
inline std::string hexFrame(char command, const std::vector<uint8_t>& bytes, int sumError = 0) {
    static const char digits[] = "0123456789ABCDEF";
    // The command goes out as one hex digit and counts in the sum by its value, not its character
    // code: '7' adds 7 and 'A' adds 10. Letters must be upper case.
    const int cmd = command >= 'A' ? command - 'A' + 10 : command - '0';
    std::string s = ":";
    s += command;
    uint8_t sum = static_cast<uint8_t>(cmd);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
        sum = static_cast<uint8_t>(sum + b);
    }
    // Command, bytes and check must add up to 0x55 modulo 256. For command '7' with bytes F0 ED 00
    // the sum is 0xE4, so the check is 0x71 and the frame reads ":7F0ED0071\n".
    const uint8_t check = static_cast<uint8_t>(0x55 - sum + sumError);
    s += digits[check >> 4];
    s += digits[check & 15];
    s += '\n';
    return s;
}

// A reply to GET/SET (or an asynchronous frame) of `id` with flags and little-endian data.
inline std::string hexReply(char command, uint16_t id, uint8_t flags,
                            const std::vector<uint8_t>& data, int sumError = 0) {
    // The id goes low byte first: 0xEDF0 becomes F0 ED. The data is appended untouched, so the
    // caller must already have it in little-endian order.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8),
                                  flags};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return hexFrame(command, bytes, sumError);
}

// Only one of value and text is filled, depending on type: text for NX_STR, value otherwise.
struct TextValue {
    uint16_t id;
    int32_t value;
    uint32_t type;
    std::string text;
};

struct HexReply {
    uint16_t id;
    std::vector<uint8_t> data;
    uint8_t flags;
    int async;
};

struct Recorder {
    std::vector<uint8_t> states;
    int blocks = 0;
    std::vector<TextValue> values;
    std::string sent;
    std::vector<NdHexEvent> events;
    std::vector<HexReply> replies;
    std::vector<char> requests;
    // Returned to the link for each device request; set it before feeding the frame that triggers
    // one.
    uint16_t requestAnswer = 0xFFFF;

    // The last value of a register seen through callback [2], or none.
    const TextValue* last(uint16_t id) const {
        for (auto it = values.rbegin(); it != values.rend(); ++it) {
            if (it->id == id) {
                // Points into the vector, so the next recorded value may leave it dangling.
                return &*it;
            }
        }
        return nullptr;
    }
};

// The lambdas capture nothing and find the recorder only through their last argument, the pointer
// given to ndLinkInit. The type written around each lambda tells ndLinkSetCallback which callback
// is being set.
inline void bindRecorder(NdLink* link, Recorder* r) {
    ndLinkInit(link, r);
    ndLinkSetCallback(link, NdStateFn{[](uint8_t state, void* o) {
                          static_cast<Recorder*>(o)->states.push_back(state);
                      }});
    ndLinkSetCallback(link,
                      NdTextBlockFn{[](int, void* o) { ++static_cast<Recorder*>(o)->blocks; }});
    ndLinkSetCallback(link,
                      NdTextValueFn{[](uint16_t id, const void* value, uint32_t type, void* o) {
                          TextValue v{id, 0, type, {}};
                          if (type == NX_STR) {
                              v.text = static_cast<const char*>(value);
                          } else {
                              v.value = *static_cast<const int32_t*>(value);
                          }
                          static_cast<Recorder*>(o)->values.push_back(v);
                      }});
    ndLinkSetCallback(link, NdSendFn{[](const uint8_t* bytes, size_t n, void* o) {
                          // Successive sends run together in one string, so boundaries between
                          // calls are lost.
                          static_cast<Recorder*>(o)->sent.append(
                              reinterpret_cast<const char*>(bytes), n);
                      }});
    ndLinkSetCallback(link, NdHexEventFn{[](NdHexEvent e, void* o) {
                          static_cast<Recorder*>(o)->events.push_back(e);
                      }});
    ndLinkSetCallback(link, NdDeviceRequestFn{[](char command, void* o) -> uint16_t {
                          auto* r = static_cast<Recorder*>(o);
                          r->requests.push_back(command);
                          return r->requestAnswer;
                      }});
    ndLinkSetCallback(link, NdHexReplyFn{[](uint16_t id, const uint8_t* data, uint8_t n,
                                            uint8_t flags, int async, void* o) {
                          static_cast<Recorder*>(o)->replies.push_back(
                              {id, std::vector<uint8_t>(data, data + n), flags, async});
                      }});
}

inline void feed(NdLink* link, const std::string& bytes) {
    ndLinkRxBytes(link, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Captures log lines for assertions.
inline std::string& logText() {
    return nxtest::capturedLog();
}
inline void captureLog(int level = 3) {
    nxtest::captureLog(level);
}

} // namespace ndtest
