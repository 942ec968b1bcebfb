// The simulated device without its pty: profile tables, TEXT block and HEX frame encoding,
// the HEX receiver and the answers. Pure functions over one record, so the unit tests and the
// fuzz target can drive them with byte buffers.
#pragma once

#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_boot.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct NxdSimField {
    std::string label;
    std::string value;
};
using NxdSimBlock = std::vector<NxdSimField>;

struct NxdSimDevice {
    NxdSimProfile profile = NxdSimProfile::Generic;
    std::vector<NxdSimBlock> blocks; // sent one after the other every period
    std::map<uint16_t, NxdSimRegister> regs;
    bool hex = true;        // answers HEX frames at all
    bool asyncEcho = false; // a successful SET is followed by a command A frame
    NxdSimBootState boot;   // the bootloader side and the line rate
};

NxdSimDevice nxdSimProfileDevice(NxdSimProfile profile);

// Wire encoding. A TEXT block is "\r\n<label>\t<value>" per field, then "\r\nChecksum\t" and the
// byte that brings the sum of all its bytes to 0 modulo 256; `corrupt` adds one to that byte.
std::string nxdSimTextBlock(const NxdSimBlock& block, bool corrupt);
// ":", the command digit, two upper-case digits per byte, the checksum that brings the command
// plus all bytes to 0x55, a line feed.
std::string nxdSimHexFrame(uint8_t command, const std::vector<uint8_t>& bytes);
std::string nxdSimHexRegFrame(uint8_t command, uint16_t id, uint8_t flags,
                              const std::vector<uint8_t>& value);
std::vector<uint8_t> nxdSimRegWire(const NxdSimRegister& reg);

// HEX receiver, one byte at a time. Bytes outside a frame are noise; a line feed ends a frame;
// a ':' inside a frame abandons it and starts a new one.
inline constexpr size_t kNxdSimMaxLine = 600;
struct NxdSimHexRx {
    bool inFrame = false;
    bool overflow = false;
    std::string line;
};
enum class NxdSimRxEvent : uint8_t { None, Line, Abandoned };
NxdSimRxEvent nxdSimHexRxByte(NxdSimHexRx& rx, uint8_t byte, std::string* line);
// Decodes one line (from ':' on, without its line feed) into the request fields.
void nxdSimHexDecode(std::string_view line, bool overflow, NxdSimRequest* out);

// Answers a decoded request as the device would: sets answer and reply, updates registers.
void nxdSimDeviceAnswer(NxdSimDevice& device, NxdSimRequest& request,
                        std::vector<std::string>* log);

// Field and register changes, keeping the mirrored fields and registers in step.
bool nxdSimDeviceSetField(NxdSimDevice& device, std::string_view label, std::string_view value);
bool nxdSimDeviceRemoveField(NxdSimDevice& device, std::string_view label);
const NxdSimField* nxdSimDeviceField(const NxdSimDevice& device, std::string_view label);
bool nxdSimDeviceSetRegister(NxdSimDevice& device, uint16_t id, uint32_t value);
void nxdSimDeviceChangeProduct(NxdSimDevice& device, uint16_t pid);

// The 16-bit version word of a ping answer: application kind (bits 15-14 = 1) and the firmware.
uint16_t nxdSimVersionWord(const NxdSimDevice& device);
