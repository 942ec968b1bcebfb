// The NX.Direct input path as a device drives it: every byte through the link's router, TEXT
// blocks into the register store, HEX frames through the bridge, with the link ticking. The
// first byte picks the product the link has been identified as, so the store is typed and
// the bridge has actions waiting that replies may complete.
#include "nd2nxti.hpp"
#include "nd_link.hpp"
#include "nxti_items.hpp"
#include "plt/nx_log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Harness {
    NdLink link;
    NxtiStore store;
    NdNxti bridge;
    size_t sent;
    uint32_t notices;
};

void textBlock(NdLink* link, const std::string& fields) {
    std::string block = fields + "\r\nCHECKSUM\t";
    uint8_t sum = 0;
    for (unsigned char c : block) {
        sum = static_cast<uint8_t>(sum + c);
    }
    block += static_cast<char>(static_cast<uint8_t>(0x100 - sum));
    ndLinkRxBytes(link, reinterpret_cast<const uint8_t*>(block.data()), block.size());
}

constexpr const char* kProducts[] = {"0x203", "0xA053", "0xA231", "0xA330"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        nxLogSetLevel(0);
        return true;
    }();
    (void)quiet;
    static Harness h;
    std::memset(&h, 0, sizeof(h));
    ndLinkInit(&h.link, &h);
    nd2nxtiInit(&h.bridge, &h, &h.link, &h.store);
    ndLinkSetCallback(&h.link, NdSendFn{[](const uint8_t*, size_t n, void* o) {
        static_cast<Harness*>(o)->sent += n;
    }});
    ndLinkSetCallback(&h.link, NdStateFn{[](uint8_t s, void* o) {
        nd2nxtiStateChange(&static_cast<Harness*>(o)->bridge, s);
    }});
    ndLinkSetCallback(&h.link, NdTextValueFn{[](uint16_t id, const void* v, uint32_t t, void* o) {
        nd2nxtiTextValue(&static_cast<Harness*>(o)->bridge, id, v, t);
    }});
    ndLinkSetCallback(&h.link, NdHexReplyFn{[](uint16_t id, const uint8_t* d, uint8_t n, uint8_t f,
                                               int a, void* o) {
        nd2nxtiHexReply(&static_cast<Harness*>(o)->bridge, id, d, n, f, a);
    }});
    ndLinkSetCallback(&h.link, NdHexEventFn{[](NdHexEvent e, void* o) {
        nd2nxtiHexEvent(&static_cast<Harness*>(o)->bridge, e);
    }});
    nd2nxtiSetErrorCallback(&h.bridge, [](int, void*) {});
    const uint8_t app = nxtiFreeSubscriber(&h.store);
    nxtiSubscribe(
        &h.store, app,
        [](void* ctx, uint16_t, const void* value, int valid) {
            auto* hh = static_cast<Harness*>(ctx);
            // Touch what the store hands out, so that a bad pointer shows.
            hh->notices += valid + *static_cast<const uint8_t*>(value);
        },
        &h);
    nxtiSubscribeAll(&h.store, app);

    if (size > 0) {
        const char* pid = kProducts[data[0] % 4];
        textBlock(&h.link, "\r\nPID\t" + std::string(pid));
        textBlock(&h.link, "\r\nPID\t" + std::string(pid));
        for (uint16_t id : {0x010A, 0x104F, 0x1050, 0x106E, 0xEDF0, 0x0140}) {
            nxtiFetch(&h.store, app, id);
        }
        nxtiSet(&h.store, app, 0xEDF0, 150);
        ++data;
        --size;
    }
    for (size_t i = 0; i < size; ++i) {
        ndLinkRxChar(&h.link, data[i]);
        if (i % 97 == 96) {
            ndLinkTick(&h.link);
        }
    }
    return 0;
}
