// dirgate's device kinds with whatever the device reports: an identified solar charger,
// battery monitor, inverter or generic device gets register values of any content through the
// register store (numbers of every store type, history records and other byte registers filled
// from the input), as the HEX bridge delivers them, into the kind's decoders and items; then
// every item that takes writes gets a value of any type, through its set callback towards the
// device.
//   byte 0: the product; then records of [register pick, 4 value bytes] or, for a byte
//   register, [register pick, length, bytes]; a record whose pick has bit 15 set ticks the
//   service instead; after a 0xFF 0xFF pick the rest are writes: [item pick, value kind,
//   4 value bytes]
#include "dirgate_service.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"
#include "tests/fuzz/fuzz_values.hpp"
#include "tests/nxdirect_consumer/nd_test_util.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kProducts[] = {"0xA053", "0xA07F", "0x203", "0x201", "0xA231", "0xA330"};

// The registers the store knows, once.
const std::vector<uint16_t>& storeIds() {
    static const std::vector<uint16_t> ids = [] {
        std::vector<uint16_t> v;
        for (uint32_t id = 0; id <= 0xFFFF; ++id)
            if (nxtiSlotIndex(static_cast<uint16_t>(id)) >= 0)
                v.push_back(static_cast<uint16_t>(id));
        return v;
    }();
    return ids;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    if (size < 1)
        return 0;
    static NxItem programRoot;
    auto* svc = new DgService{};
    svc->write = [](DgService*, const uint8_t*, size_t) {};
    NxVariant instance{};
    nxVariantUn16(&instance, 0);
    dgServiceInit(svc, &programRoot, "instance0", &instance, -1);
    // Identified as a device sends itself: two TEXT blocks with its product id.
    const std::string pid = kProducts[data[0] % std::size(kProducts)];
    for (int i = 0; i < 2; ++i) {
        const std::string b = ndtest::textBlock({{"PID", pid}, {"FW", "159"}, {"V", "13450"}});
        dgServiceRxBytes(svc, reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    // Values come from the device: the HEX bridge sets them, and is not told of its own.
    const uint8_t from = svc->bridge.subscriber;

    const std::vector<uint16_t>& ids = storeIds();
    Reader r{data + 1, size - 1};
    int ticks = 0;
    while (r.more()) {
        const uint16_t pick = r.u16();
        if (pick == 0xFFFF)
            break;
        if (pick & 0x8000) {
            // Fewer ticks than make the link give the silent device up.
            if (ticks++ < 40)
                dgServiceTick(svc);
            continue;
        }
        const uint16_t id = ids[pick % ids.size()];
        // The serial number is where dirgate ends on purpose when it changes.
        if (id == NXTI_REG_SERIAL)
            continue;
        if (nxtiType(&svc->store, id) == NXTI_PTR) {
            size_t room = 0;
            uint8_t* buffer = nxtiBuffer(&svc->store, id, &room);
            const size_t n = r.byte();
            for (size_t i = 0; i < n; ++i) {
                const uint8_t b = r.byte();
                if (buffer != nullptr && i < room)
                    buffer[i] = b;
            }
            nxtiNotify(&svc->store, from, id);
        } else {
            nxtiSet(&svc->store, from, id, r.u32());
        }
    }

    const std::vector<NxItem*> writable = nxFuzzWritableItems(&svc->root);
    while (r.more() && !writable.empty()) {
        NxItem* item = writable[r.byte() % writable.size()];
        const uint8_t kind = r.byte();
        nxFuzzWrite(item, kind, r.u32());
    }

    nxItemRemoveTree(&svc->root);
    std::free(svc->uniquePart);
    delete svc;
    return 0;
}
