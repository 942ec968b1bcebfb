/*
 * Plays the boot side of a simulated device: it takes decoded requests and either settles them or
 * leaves them to the application. nxdSimBootAnswer first applies silence and the counted faults,
 * then passes the frame to bootAnswer while inBoot is set, or handles enter boot, ping and restart
 * itself. The state in device.boot ties requests together: program blocks need an erase before
 * them, and a restart decides from both what runs next. nxdSimBootAfterAnswer alters a finished
 * reply, so it has to run after the answer is made.
 */
#include "sim/nxdirect/nxd_sim_boot.hpp"

#include "nxdirect_consumer/src/nd_proto.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <cstdio>

namespace {

constexpr uint16_t kRegProductId = 0x0100;
constexpr uint16_t kFrameError = 0xAAAA;

// A row matches when kind, br0 and mctl all agree; kind is the number deviceKind returns.
struct UartRow {
    int kind;
    uint32_t rate;
    uint8_t br0;
    uint8_t mctl;
};

// What the bootloaders' UARTs run at for each divisor pair: the battery monitor's clock needs a
// modulation byte, the solar charger's does not.
constexpr UartRow kUart[] = {
    {.kind = 3, .rate = 19200, .br0 = 0xDA, .mctl = 0xAA},
    {.kind = 3, .rate = 57600, .br0 = 0x48, .mctl = 0x44},
    {.kind = 3, .rate = 115200, .br0 = 0x24, .mctl = 0x84},
    {.kind = 3, .rate = 230400, .br0 = 0x12, .mctl = 0x84},
    {.kind = 3, .rate = 460800, .br0 = 0x09, .mctl = 0x10},
    {.kind = 4, .rate = 19200, .br0 = 0x41, .mctl = 0x00},
    {.kind = 4, .rate = 57600, .br0 = 0x16, .mctl = 0x00},
    {.kind = 4, .rate = 115200, .br0 = 0x0B, .mctl = 0x00},
};

// No row of kUart has kind 0, so the other profiles get every rate request refused.
int deviceKind(const NxdSimDevice& device) {
    switch (device.profile) {
    case NxdSimProfile::BatteryMonitor:
    case NxdSimProfile::BatteryMonitorNoHex:
        return 3;
    case NxdSimProfile::SolarCharger:
        return 4;
    default:
        return 0;
    }
}

// Low byte first, as the frames carry it: 0x0150 becomes 50 01.
std::vector<uint8_t> word(uint16_t w) {
    return {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

uint16_t appVersion(const NxdSimDevice& device) {
    return device.boot.appVersionOverride != 0 ? device.boot.appVersionOverride
                                               : nxdSimVersionWord(device);
}

// The length check comes first: it makes the size even, so data[i + 1] stays in range. Each pair
// is then compared low byte first.
bool guardValid(const NxdSimDevice& device, const std::vector<uint8_t>& data) {
    if (data.size() != 2 * ND_HEX_BOOT_GUARD_REPEATS) {
        return false;
    }
    for (size_t i = 0; i < data.size(); i += 2) {
        if ((data[i] | (data[i + 1] << 8)) != device.boot.config.guard) {
            return false;
        }
    }
    return true;
}

void reply(NxdSimRequest& req, uint8_t command, const std::vector<uint8_t>& bytes) {
    req.reply = nxdSimHexFrame(command, bytes);
    req.answer = NxdSimAnswer::Replied;
}

// Overrides the Replied that nxdSimDeviceAnswer sets before it calls the boot code.
void noReply(NxdSimRequest& req) {
    req.reply.clear();
    req.answer = NxdSimAnswer::NoReply;
}

// The bootloader's answer to one valid frame.
void bootAnswer(NxdSimDevice& device, NxdSimRequest& req, std::vector<std::string>* log) {
    NxdSimBootState& b = device.boot;
    switch (req.command) {
    case 0x0:
        ++b.enterBoots;
        reply(req, 0x1, word(b.config.bootVersion));
        log->push_back("boot: enter boot, already there");
        return;
    case 0x1:
        reply(req, 0x5, word(b.config.bootVersion));
        log->push_back("boot: ping");
        return;
    case 0x2:
        ++b.erases;
        // A refused erase is counted too, but leaves the erased flag and the blocks as they were.
        if (b.config.refuseErase) {
            // An error report with a code of its own (not the frame error).
            reply(req, 0x4, word(0x0001));
            log->push_back("boot: erase refused");
            return;
        }
        b.erased = true;
        // Block indexes come from the size of this list, so they start at 0 again after each
        // erase.
        b.blocks.clear();
        reply(req, 0x1, {});
        log->push_back("boot: erased");
        return;
    case 0x4: {
        // find rather than operator[], which would add the register to the device.
        const auto it = device.regs.find(kRegProductId);
        reply(req, 0x1, word(it == device.regs.end() ? 0xFFFF : it->second.value));
        log->push_back("boot: product id");
        return;
    }
    case 0x5: {
        if (req.data.size() < 2 || !b.erased) {
            reply(req, 0x6, {});
            log->push_back(req.data.size() < 2 ? "boot: program block without address"
                                               : "boot: program before erase");
            return;
        }
        // The index counts blocks stored since the erase, so a refused block does not advance it.
        // With refuseBlock 2, two blocks are stored and each further one is refused until an
        // erase; the default of -1 matches no index.
        const int index = static_cast<int>(b.blocks.size());
        if (index == b.config.refuseBlock) {
            reply(req, 0x6, {});
            log->push_back("boot: block " + std::to_string(index) + " refused");
            return;
        }
        NxdSimBlockWrite w;
        // Data 00 44 gives address 0x4400; the rest of the data, possibly nothing, is the block's
        // content.
        w.address = static_cast<uint16_t>(req.data[0] | (req.data[1] << 8));
        w.data.assign(req.data.begin() + 2, req.data.end());
        // Logged before the push, because the move below hands over the contents of w.
        log->push_back("boot: block " + std::to_string(index) + " at 0x" + hex4(w.address) + ", " +
                       std::to_string(w.data.size()) + " bytes");
        b.blocks.push_back(std::move(w));
        reply(req, 0x1, {});
        return;
    }
    case 0x6: {
        ++b.restarts;
        noReply(req);
        uint16_t next = b.config.imageVersion;
        // An entry of the sequence is used up just when an image was programmed; other restarts
        // leave it for later.
        if (b.erased && !b.blocks.empty() && !b.config.imageSequence.empty()) {
            next = b.config.imageSequence.front();
            b.config.imageSequence.erase(b.config.imageSequence.begin());
        }
        // Application words have bit 0x4000 set (see nxdSimVersionWord), so 0x0151 is a new
        // bootloader and stays in charge, while 0x4210 or 0 starts the application below. Clearing
        // erased makes the next programming begin with an erase.
        if (b.erased && !b.blocks.empty() && next != 0 && next < 0x4000) {
            b.erased = false;
            b.config.bootVersion = next;
            b.rate = 19200;
            log->push_back("boot: restart into the new bootloader 0x" + hex4(next));
        } else if (b.erased && !b.blocks.empty()) {
            b.inBoot = false;
            b.erased = false;
            if (next != 0) {
                b.appVersionOverride = next;
            }
            // Defaults for ids the device does not have are skipped, not added.
            for (const auto& [id, value] : b.config.imageDefaults) {
                if (const auto it = device.regs.find(id); it != device.regs.end()) {
                    it->second.value = value;
                }
            }
            b.rate = 19200;
            log->push_back("boot: restart into the new image");
        } else if (!b.erased) {
            // Without an erase the old application is intact and takes over again.
            b.inBoot = false;
            b.rate = 19200;
            log->push_back("boot: restart into the old application");
        } else {
            // Erased but nothing programmed: inBoot and erased stay set, so the host can send
            // blocks without another erase.
            b.rate = 19200;
            log->push_back("boot: restart, no image: bootloader again");
        }
        return;
    }
    case 0x9: {
        const uint8_t br0 = req.data.size() > 0 ? req.data[0] : 0;
        const uint8_t mctl = req.data.size() > 1 ? req.data[1] : 0;
        const uint32_t rate = nxdSimBootRateFor(deviceKind(device), br0, mctl);
        // The size has to be checked as well as the rate, since missing bytes read as 0: a lone
        // 0x41 on a solar charger would otherwise match the 19200 row, whose mctl is 0.
        if (req.data.size() != 2 || rate == 0) {
            reply(req, 0x3, {});
            log->push_back("boot: divisors not known: refused");
            return;
        }
        // The reply still goes out at the old rate; the UART switches right after it.
        reply(req, 0x1, {});
        b.rate = rate;
        b.rateChanges.push_back(rate);
        log->push_back("boot: rate " + std::to_string(rate));
        return;
    }
    case 0xA:
        reply(req, 0xA, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE});
        log->push_back("boot: unique id");
        return;
    case 0xB:
        if (b.config.answersRandom) {
            reply(req, 0xB, {0x5E, 0x11, 0xA7, 0x03, 0x9C, 0x42, 0x7D, 0xE8});
            log->push_back("boot: random value");
        } else {
            reply(req, 0x3, {});
            log->push_back("boot: random value not known");
        }
        return;
    case 0xC:
        if (!b.config.acceptsNonce) {
            reply(req, 0x3, {});
            log->push_back("boot: nonce refused");
            return;
        }
        b.nonce = req.data;
        reply(req, 0x1, {});
        log->push_back("boot: nonce of " + std::to_string(req.data.size()) + " bytes");
        return;
    default:
        reply(req, 0x3, {});
        log->push_back("boot: unknown command");
        return;
    }
}

} // namespace

// Kind 4 with 0x0B, 0x00 gives 115200; the same pair for kind 3 gives 0.
uint32_t nxdSimBootRateFor(int kind, uint8_t br0, uint8_t mctl) {
    for (const UartRow& r : kUart) {
        if (r.kind == kind && r.br0 == br0 && r.mctl == mctl) {
            return r.rate;
        }
    }
    return 0;
}

void nxdSimBootAfterAnswer(NxdSimDevice& device, NxdSimRequest& req,
                           std::vector<std::string>* log) {
    NxdSimBootState& b = device.boot;
    // A request that got no reply does not use up the fault.
    if (b.shortReplies == 0 || req.reply.size() < 2 || req.reply[0] != ':') {
        return;
    }
    --b.shortReplies;
    const char digit = req.reply[1];
    const uint8_t command = static_cast<uint8_t>(digit >= 'A' ? digit - 'A' + 10 : digit - '0');
    // The frame is rebuilt with a matching checksum, so only the data is missing: a ping reply
    // becomes :550. Frames appended after the first one are dropped too.
    req.reply = nxdSimHexFrame(command, {});
    log->push_back("fault: reply cut short");
}

bool nxdSimBootSendsText(const NxdSimDevice& device) {
    return !device.boot.inBoot;
}

bool nxdSimBootAnswer(NxdSimDevice& device, NxdSimRequest& req, std::vector<std::string>* log) {
    NxdSimBootState& b = device.boot;
    // Tested before the faults, so a silent bootloader leaves their counters alone.
    if (b.inBoot && b.config.silent) {
        noReply(req);
        log->push_back("boot: silent");
        return true;
    }
    // The faults apply in the application and in the bootloader. One frame uses up one of them,
    // reception errors first, and the request itself is not carried out.
    if (b.frameErrors > 0) {
        --b.frameErrors;
        reply(req, 0x4, word(kFrameError));
        log->push_back("fault: reception error");
        return true;
    }
    if (b.wrongReplies > 0) {
        --b.wrongReplies;
        // A reply of the wrong kind: a register reply for another register, or a "not known".
        if (req.command == 0x7 || req.command == 0x8) {
            req.reply =
                nxdSimHexRegFrame(req.command, static_cast<uint16_t>(req.reg + 1), 0, {0x00, 0x00});
            req.answer = NxdSimAnswer::Replied;
        } else {
            reply(req, 0x3, {});
        }
        log->push_back("fault: wrong reply");
        return true;
    }
    // The bootloader takes every command, so register requests end in its unknown-command reply
    // and do not reach the application.
    if (b.inBoot) {
        bootAnswer(device, req, log);
        return true;
    }
    switch (req.command) {
    case 0x0:
        ++b.enterBoots;
        if (!guardValid(device, req.data)) {
            noReply(req);
            log->push_back("enter boot: wrong guard word, ignored");
            return true;
        }
        // Answered with the application's version word, although the bootloader takes over right
        // after.
        reply(req, 0x1, word(appVersion(device)));
        // With a count of 2, two requests are answered without effect and the third hands over;
        // kNxdSimNever is not counted down.
        if (b.config.ignoreEnterBoot == 0) {
            b.inBoot = true;
            log->push_back("enter boot: to the bootloader");
        } else {
            if (b.config.ignoreEnterBoot != kNxdSimNever) {
                --b.config.ignoreEnterBoot;
            }
            log->push_back("enter boot: answered, application stays");
        }
        return true;
    case 0x1:
        reply(req, 0x5, word(appVersion(device)));
        log->push_back("ping");
        return true;
    case 0x6:
        ++b.restarts;
        noReply(req);
        log->push_back("restart: application restarts");
        return true;
    default:
        // The request is untouched here, and nxdSimDeviceAnswer goes on with its own commands.
        return false;
    }
}
