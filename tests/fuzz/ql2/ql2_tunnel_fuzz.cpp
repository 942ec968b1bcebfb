// The tunnel binding and panel control as outside input reaches them: tunnel item values from
// two callers, and frames from the box that go to panel control and back to the client. Chunks,
// each a header byte and its bytes:
//   bit 7 clear   a SetValue of the next (header & 0x3F) bytes, by caller 1 or (bit 6) caller 2
//   bit 7 set     box bytes: the next (header & 0x3F) bytes into the frame handler
//   0xFF          twenty ticks of the stack, the tunnel and panel control
#include "io/nx_remote_dev.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/ql2_remote_device.hpp"
#include "ql2_testkit.hpp"

#include <cstddef>
#include <cstdint>

namespace {

const char* caller = ":1.1";
Ql2Hooks hooks;

void tickAll() {
    ql2FhTick();
    nxbusPanelTick();
    ql2RemoteDevTick();
    ql2FhUpdate();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql2test::prepareStack(false, 0);
    ql2test::useFakePort();
    hooks = *ql2test::recordingHooks();
    hooks.ql2TakeOverRequest = [](Ql2OpenDoneFn done) { done(0); };
    hooks.ql2FhRxFrameHook = [](const Ql2RxMsg* f) {
        nxbusPanelFrameRx(QL2_FRAME, f);
        ql2RemoteDevForwardFrame(f);
    };
    ql2HooksSet(&hooks);
    nxbusSystem.panel.state = NXBUS_PANEL_ACTIVE;
    static NxItem item;
    static NxRemoteDev dev;
    NxVariant none{};
    nxItemSetSilent(&item, &none);
    item = NxItem{};
    dev = NxRemoteDev{};
    ql2RemoteDevRelease();
    nxRemoteDevItemSetSenderFn([] { return caller; });
    nxRemoteDevItemInit(&dev, &item, NX_REMOTE_DEV_SERVER);
    ql2RemoteDevInit(&dev);
    size_t i = 0;
    while (i < size) {
        const uint8_t h = data[i++];
        if (h == 0xFF) {
            for (int t = 0; t < 20; ++t)
                tickAll();
            continue;
        }
        const size_t n = h & 0x3F;
        const size_t take = n < size - i ? n : size - i;
        if (h & 0x80) {
            ql2test::feed(ql2test::Bytes(data + i, data + i + take));
            ql2FhUpdate();
        } else {
            caller = (h & 0x40) ? ":1.2" : ":1.1";
            NxVariant v{};
            nxVariantHeapCopy(&v, data + i, take);
            if (!nxItemSetValue(&item, &v))
                nxVariantFree(&v);
        }
        i += take;
        tickAll();
    }
    nxItemSetSilent(&item, &none);
    ql2RemoteDevRelease();
    nxRemoteDevItemSetSenderFn(nullptr);
    return 0;
}
