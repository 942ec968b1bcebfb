#pragma once
// HexProto: the NX.Hex requests to a device and to its bootloader. Every command logs its name,
// holds the link's port mutex for its whole run, sends its request through one exchange with
// its own accepted replies, attempts and timeout, and decodes the reply. A command whose
// exchange fails throws no_response (the register read returns the code instead).
#include "hex_msg.hpp"
#include "kwb_serial.hpp"
#include "sfu_errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nxdirect {

// Request commands. Replies reuse the numbers: 1 done, 2 and 4 reception-error reports,
// 3 command not known, 5 ping reply with the version word, 6 block refused.
enum HexCommand : uint8_t {
    kHexEnterBoot = 0x00,
    kHexPing = 0x01,
    kHexErase = 0x02,
    kHexDeviceId = 0x04,
    kHexProgram = 0x05,
    kHexRestart = 0x06,
    kHexGet = 0x07,
    kHexSet = 0x08,
    kHexChangeBaud = 0x09,
    kHexUniqueId = 0x0A,
    kHexRandomValue = 0x0B,
    kHexSetNonce = 0x0C,
};

// A version word below this is the bootloader's: its kind bits (15..14) are 00.
inline constexpr uint16_t kVersionApplicationMin = 0x4000;

class HexProto {
  public:
    explicit HexProto(KwbSerial& link) : link_(&link) {}

    // True when the reply (5) carried a version word, stored in `version`.
    bool ping(uint16_t& version, unsigned attempts, std::chrono::milliseconds timeout);
    // Sends the application into its bootloader: each try an enter-boot request and a ping;
    // true once the ping answers with a bootloader's version word.
    bool enterBoot(uint16_t& version, int tries, unsigned pingAttempts,
                   std::chrono::milliseconds pingTimeout);
    bool getDeviceId(uint16_t& productId);
    bool erase(uint16_t argument);
    // `block`: the address (2 bytes, low first), then the data.
    bool program(const std::vector<uint8_t>& block);
    bool restart();
    // 0 with `reply` at the first value byte; -3 or -2 as the exchange gave, -3 also for a
    // reply of another register, with flags, or too short.
    int getRegister(uint16_t reg, HexMsg& reply);
    bool setRegister(uint16_t reg, uint16_t value);
    bool changeBaud(const RateSetting& rate);
    // changeBaud, then the port to the new rate once the device has taken it.
    bool changeBaudrate(const RateSetting& rate);
    bool getUniqueId(uint8_t* buffer, size_t size, int& count);
    bool getRandomValue(uint8_t* buffer, size_t size, int& count);
    bool setNonce(const std::vector<uint8_t>& bytes);

  private:
    bool byteReply(uint8_t command, uint8_t expected, uint8_t* buffer, size_t size, int& count,
                   unsigned attempts, std::chrono::milliseconds timeout, const char* logText);

    KwbSerial* link_;
};

} // namespace nxdirect
