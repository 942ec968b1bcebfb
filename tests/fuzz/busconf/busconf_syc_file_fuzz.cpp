// The settings section parsers with any section bytes: they must never read or write outside
// the section or the records, and whatever they accept must build into a section that parses
// to the same record again.
#include "busconf/src/busconf_syc_file.hpp"

#include "plt/nx_log.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

int check(const uint8_t* data, size_t size);

bool sameData(const SycDataRecord& a, const SycDataRecord& b) {
    return a.uniqueTargetNumber == b.uniqueTargetNumber &&
           a.firmwareVersionNumber == b.firmwareVersionNumber && a.type == b.type &&
           a.count == b.count && a.nllCodeSize == b.nllCodeSize &&
           a.serialNumberLength == b.serialNumberLength &&
           std::memcmp(a.settingData, b.settingData, sizeof a.settingData) == 0 &&
           std::memcmp(a.nllCode, b.nllCode, a.nllCodeSize) == 0 &&
           std::memcmp(a.nxbusSetting, b.nxbusSetting, sizeof a.nxbusSetting) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    static const bool quiet = (nxLogSetLevel(NX_LOG_NONE), true);
    (void)quiet;
    // The checksum is made right, so that the input reaches the payload parsers; the input with
    // its own checksum is tried first.
    std::vector<uint8_t> fixed(input, input + size);
    if (size >= 4) {
        const uint32_t sum = sycChecksum(fixed.data(), size - 4);
        for (int i = 0; i < 4; ++i)
            fixed[size - 4 + size_t(i)] = uint8_t(sum >> (8 * i));
    }
    return check(input, size) | check(fixed.data(), fixed.size());
}

namespace {
int check(const uint8_t* data, size_t size) {
    auto info = std::make_unique<SycInfoRecord>();
    auto rec = std::make_unique<SycDataRecord>();
    auto again = std::make_unique<SycDataRecord>();
    auto out = std::make_unique<uint8_t[]>(SYC_DATA_MAX);
    if (sycParseInfo(data, size, info.get()) == SYC_OK) {
        if (info->count > SYC_SETTINGS || info->flagAccessLength > SYC_FLAG_ACCESS ||
            info->settingsAccessLength > SYC_SETTINGS)
            std::abort();
        const size_t n = sycBuildInfo(info.get(), 0, out.get());
        auto info2 = std::make_unique<SycInfoRecord>();
        if (n > SYC_INFO_MAX || sycParseInfo(out.get(), n, info2.get()) != SYC_OK ||
            info2->count != info->count)
            std::abort();
    }
    if (sycParseData(data, size, rec.get()) == SYC_OK) {
        if (rec->count > SYC_SETTINGS || rec->nllCodeSize > SYC_NLL_CODE ||
            rec->nPasswords > SYC_PASSWORDS)
            std::abort();
        const size_t n = sycBuildData(rec.get(), 0, 7, out.get());
        if (n > SYC_DATA_MAX || sycParseData(out.get(), n, again.get()) != SYC_OK ||
            !sameData(*rec, *again))
            std::abort();
    }
    return 0;
}
} // namespace
