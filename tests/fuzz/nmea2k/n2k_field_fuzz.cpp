// NMEA 2000 fields of a received message: the item decoders, the variant codec of every type
// code, variable-length strings, variants at a bit offset and product information, each run
// over the same bytes until the stream ends. Nothing may read past the message: every pointer
// a decoder hands out lies inside it, with the whole field it announces.
#include "J1939/J1939.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_field.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_product.hpp"
#include "plt/nx_log.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
const uint8_t* begin = nullptr;
const uint8_t* end = nullptr;

void inside(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (b != nullptr && (b < begin || b + n > end)) {
        std::abort();
    }
}

using ItemFn = int (*)(NxItem*);
constexpr ItemFn kItemFns[] = {nxInItemUn16Div128, nxInItemSn32Offset,      nxInItemSn16Dec2,
                               nxInItemSn16Dec1,   nxInItemUn16Dec2Checked, nxInItemUn32Dec2,
                               nxInItemUn16Cb};

std::vector<std::unique_ptr<NxCanDevice>> devices;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxLogSetLevel(NX_LOG_NONE); // the unsupported codes log on every call
    if (size > N2K_FP_MAX_DATA) {
        size = N2K_FP_MAX_DATA;
    }
    // The bytes as a received fast packet of the device at address 0x23.
    N2kFp* fp = n2kFpRxAlloc();
    if (fp == nullptr) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(fp->data, data, size);
    }
    fp->msg.msgId = 0x19F01423;
    fp->msg.length = static_cast<uint16_t>(size);
    begin = fp->data;
    end = fp->data + size;

    NxItem* root = nxItemCreateChild(nullptr, "root");
    NxItem* item = nxItemCreateChild(root, "v");
    for (ItemFn fn : kItemFns) {
        j1939RxSetMsg(&fp->msg);
        while (!nxInStreamCurrent()->overflow) {
            fn(item);
        }
    }
    for (uint32_t tp = 0; tp < 130; ++tp) {
        j1939RxSetMsg(&fp->msg);
        for (int i = 0; i < 8 && !nxInStreamCurrent()->overflow; ++i) {
            NxVariant v{};
            v.type.tp = tp;
            nxInVariantLe(&v);
            if (tp == NX_N2K_STRING_LAU && v.value.Ptr != nullptr) {
                inside(v.value.Ptr, static_cast<const uint8_t*>(v.value.Ptr)[0]);
            } else if (tp >= 96 && tp <= 127) {
                inside(v.value.Ptr, tp - 95);
            }
            NxVariant be{};
            be.type.tp = tp < 64 ? tp : NX_UN8;
            nxInVariantBe(&be);
        }
    }
    j1939RxSetMsg(&fp->msg);
    while (const uint8_t* s = n2kInStringLau()) {
        inside(s, s[0]);
    }
    if (size >= 4) {
        for (uint32_t bit = 0; bit < 32; ++bit) {
            NxVariant v{};
            v.type.tp = nxVariantBitsTp(1 + bit % 32);
            nxVariantFromBits(&v, fp->data, bit);
        }
    }

    // Product information from a device in the table.
    J1939Sf claim{};
    claim.msg.type.w = J1939_MSG_SF;
    claim.msg.msgId = 0x18EEFF23;
    claim.msg.length = 8;
    claim.data[7] = 0x80;
    j1939RxSetMsg(&claim.msg);
    j1939NmtData();
    j1939RxSetMsg(&fp->msg);
    n2kProductInfoRx();
    for (const auto& d : devices) {
        for (const char* t : {d->modelId, d->softwareVersion, d->modelVersion, d->serialCode}) {
            if (std::memchr(t, 0, N2K_INFO_TEXT) == nullptr) {
                std::abort();
            }
        }
    }

    j1939RxSetMsg(nullptr);
    nxItemRemoveTree(root);
    n2kFpRxFree(fp);
    j1939NmtReset();
    devices.clear();
    return 0;
}

J1939Msg* j1939TxAlloc(int) {
    return nullptr;
}
void j1939TxFree(J1939Msg*) {}
void j1939RxFree(J1939Msg*) {}
NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    devices.push_back(std::make_unique<NxCanDevice>());
    return devices.back().get();
}
void j1939NmtDevAdded(NxCanDevice*) {}
