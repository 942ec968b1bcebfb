// Any bytes as any message of the tank, generator, charger and inverter/charger decoders: the
// first byte picks the message, the rest is its data.
#include "cangate_charger.hpp"
#include "cangate_genset.hpp"
#include "cangate_nxbus.hpp"
#include "cangate_tank.hpp"

#include "io/nx_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// Each table is indexed with the pick's upper six bits modulo its size, so every entry can be
// reached. For example, pick 0x35 has low bits 1 and index 13, which wraps to 0 in this table of
// 13 and sends 61444.
constexpr uint32_t kGensetPgns[] = {61444, 65020, 65021, 65023, 65024, 65026, 65027,
                                    65253, 65262, 65263, 65280, 65281, 65285};
constexpr uint32_t kFramePgns[] = {127501, 127502, 127506, 127508, 127744, 127750, 65016,
                                   65014,  65013,  65011,  65010,  65008,  65007};
constexpr uint16_t kRegs[] = {0x0100, 0x0102, 0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0210,
                              0x0211, 0x0212, 0x2001, 0xEDBC, 0xEDD0, 0xEDD1, 0xEDD2, 0xEDD3,
                              0xEDDA, 0xEDDC, 0xEDDD, 0xEDDE, 0xEEC0, 0xEEC9, 0xEEFE, 0xEEFF};

// State carries over between inputs, so a decoder also runs on what earlier messages left in its
// module.
struct Modules {
    NxCanTank tank{};
    NxCanGenset genset{};
    NxItem firmware{};
    NxItem serial{};
    NxCanCharger solar{};
    NxCanCharger ac{};
    NxCanNxbus nxbus{};
    NxItem root{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The modules and their item tree live as long as the process, like a program's.
    static Modules* m = nullptr;
    if (m == nullptr) {
        m = new Modules();
        // The generator module only points at these two items, so they sit beside it in the same
        // object and live as long as it does.
        m->genset.firmwareVersion = &m->firmware;
        m->genset.serial = &m->serial;
        chargerReset(&m->solar, ChargerVariant::Solar);
        chargerReset(&m->ac, ChargerVariant::AcInput);
        m->solar.singleMember = 1;
        nxItemSetId(&m->root, "fuzz");
        nxbusCanReset(&m->nxbus);
        nxbusCanAddItems(&m->nxbus, &m->root);
    }
    if (size == 0) {
        return 0;
    }
    const uint8_t pick = data[0];
    NxIStream in;
    // A one-byte input gives an empty message, so the decoders also run with no data at all.
    nxInStreamInit(&in, data + 1, size - 1);
    switch (pick & 3) {
    case 0:
        tankRxFluidLevel(&m->tank);
        break;
    case 1:
        gensetRxFrame(&m->genset, kGensetPgns[(pick >> 2) % std::size(kGensetPgns)]);
        break;
    case 2: {
        const uint32_t pgn = kFramePgns[(pick >> 2) % std::size(kFramePgns)];
        chargerRxCommon(&m->solar, pgn);
        // Rewound before each further decoder, so that it starts at the first data byte and not
        // where the previous one stopped.
        nxInStreamReset(&in);
        chargerRxVariant(&m->solar, pgn);
        nxInStreamReset(&in);
        chargerRxVariant(&m->ac, pgn);
        nxInStreamReset(&in);
        nxbusCanRxSystem(&m->nxbus, pgn);
        nxInStreamReset(&in);
        nxbusCanRxCompanion(&m->nxbus, pgn);
        break;
    }
    default: {
        const uint16_t reg = kRegs[(pick >> 2) % std::size(kRegs)];
        chargerRegValue(&m->ac, reg);
        nxInStreamReset(&in);
        nxbusCanRegValue(&m->nxbus, reg);
        break;
    }
    }
    // Bit 7 is also the top bit of the table index: indexes 32 to 63 tick with 2, lower ones with
    // 1. Both halves still wrap over every entry of the tables.
    chargerTick(&m->solar, pick & 0x80 ? 2 : 1);
    return 0;
}
