// The bootloader side of a simulated NX.Direct device: the application hands over to its
// bootloader on an enter-boot request with the guard word; the bootloader answers pings with its
// own version word, takes a nonce, changes its UART divisors on request, erases, takes program
// blocks and starts the new image on a restart. The simulator checks the line rate it sees on
// the pty against the rate the device runs at, so a host that switches too early or too late
// hears nothing. Faults: reception errors, replies of the wrong kind, late replies, a bootloader
// that stays silent, refused erase or blocks.
//
// Written from the protocol alone, like the rest of the simulator.
#pragma once

#include "nxdirect_consumer/src/nd_proto.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct NxdSimDevice;
struct NxdSimRequest;

inline constexpr unsigned kNxdSimNever = ~0u;

struct NxdSimBootConfig {
    uint16_t bootVersion = 0x0150; // the bootloader's version word (kind bits 00)
    // The application's version word after a restart into a fully programmed image; 0 keeps the
    // word the application had.
    uint16_t imageVersion = 0;
    // Enter-boot requests that the application answers and then ignores, before one works;
    // kNxdSimNever: it never hands over.
    unsigned ignoreEnterBoot = 0;
    bool answersRandom = false; // a bootloader that answers the random-value request
    bool acceptsNonce = true;
    bool refuseErase = false; // answered with an error report (4) of code 1
    int refuseBlock = -1;     // the program request with this index (0 = first) gets a 6
    bool silent = false;      // the bootloader answers nothing at all
    // Version words taken one per restart into a programmed image before imageVersion applies;
    // a bootloader's word (below 0x4000) means the image was a new bootloader, which then
    // answers with that word and stays in charge.
    std::vector<uint16_t> imageSequence;
    // Register values the new image starts with (its factory defaults), set by the restart into
    // a programmed image: what the updater wrote back afterwards shows as the values it had.
    std::vector<std::pair<uint16_t, uint32_t>> imageDefaults;
    // The guard word the application expects in an enter-boot request.
    uint16_t guard = ND_HEX_BOOT_GUARD;
};

struct NxdSimBlockWrite {
    uint16_t address = 0;
    std::vector<uint8_t> data;
};

struct NxdSimBootState {
    NxdSimBootConfig config;
    bool inBoot = false;
    uint32_t rate = 19200; // the device's UART rate
    bool erased = false;
    std::vector<NxdSimBlockWrite> blocks; // program requests taken since the last erase
    std::vector<uint8_t> nonce;
    unsigned erases = 0;
    unsigned restarts = 0;
    unsigned enterBoots = 0;
    std::vector<uint32_t> rateChanges; // every rate the device switched to
    uint16_t appVersionOverride = 0;   // set by a restart into a programmed image

    // Faults for the next frames, counted down as they are used.
    unsigned frameErrors = 0;  // answered with the reception error (4, 0xAAAA)
    unsigned wrongReplies = 0; // answered with a reply of the wrong kind
    unsigned shortReplies = 0; // answered with the right command but nothing after it
    std::chrono::milliseconds replyDelay{0};
};

// The UART rate a bootloader of the device kind runs at after the divisor bytes; 0 for a pair
// its table does not know. Kind 3: battery monitor; kind 4: solar charger.
uint32_t nxdSimBootRateFor(int deviceKind, uint8_t br0, uint8_t mctl);

// Handles a valid frame when the bootloader side concerns it (anything in the bootloader, enter
// boot and ping in the application, and the faults); false leaves it to the application.
bool nxdSimBootAnswer(NxdSimDevice& device, NxdSimRequest& request, std::vector<std::string>* log);

// Applies the faults that change an answer already made (short replies).
void nxdSimBootAfterAnswer(NxdSimDevice& device, NxdSimRequest& request,
                           std::vector<std::string>* log);

// Whether the device sends TEXT blocks now (the application does, the bootloader does not).
bool nxdSimBootSendsText(const NxdSimDevice& device);
