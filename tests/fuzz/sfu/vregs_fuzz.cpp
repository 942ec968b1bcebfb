// Register descriptions from any file: the load may refuse a description with the tree's or the
// settings error; on every description it accepted the limit check, the conditions, the
// versions and the automatic battery voltage run without reading outside their texts.
#include "sfu/src/vreg.hpp"

#include <cstdlib>
#include <exception>
#include <string_view>

using namespace nxdirect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FirmwareTree tree;
    try {
        firmwareParse(text, tree);
    } catch (const std::exception&) {
        return 0;
    }
    VregList list;
    try {
        list.load(tree);
    } catch (const std::exception&) {
    }
    GroupValues groups;
    for (const Vreg& v : list.descriptions()) {
        (void)v.inLimits();
        Vreg copy = v;
        copy.autoBatteryVoltage(groups);
        // The automatic battery voltage either keeps the value or makes it 12, 24 or 48 V.
        if (copy.value != v.value && copy.value != "0C" && copy.value != "18" &&
            copy.value != "30") {
            std::abort();
        }
        (void)vregConditionsMatch(groups, v);
        if (!v.group.empty()) {
            groups[v.group] = v.value;
        }
        (void)vregVersion(v.minver);
        (void)productIdsMatch(0x0300, v.productids);
    }
    return 0;
}
