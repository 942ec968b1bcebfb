// Item paths arrive from outside as D-Bus object paths and SetValue targets. The input is split
// at a zero byte into a path that is created and one that is looked up; whatever the bytes, a
// created item must be found again under its own path and no item may get an empty id.
#include "types/nx_item.hpp"

#include <cstring>
#include <string>

namespace {

void checkIds(NxItem* item, void*) {
    if (item->parent && (!item->id || item->id[0] == '\0')) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string create = input.substr(0, split);
    const std::string lookup = split == std::string::npos ? "" : input.substr(split + 1);

    NxItem top{};
    nxItemGetOrCreate(&top, "Dc/0/Voltage");
    NxItem* item = nxItemGetOrCreate(&top, create.c_str());
    if (!item) {
        __builtin_trap(); // no allocation fails here
    }
    char path[512];
    const size_t len = nxItemPath(item, path, sizeof path);
    if (len < sizeof path && nxItemByPath(&top, path) != item) {
        __builtin_trap();
    }
    char rel[16];
    nxItemRelativePath(&top, item, rel, sizeof rel);
    if (std::strlen(rel) >= sizeof rel) {
        __builtin_trap();
    }
    if (NxItem* found = nxItemByPath(item, lookup.c_str())) {
        nxItemPath(found, path, sizeof path);
    }
    nxItemForeach(&top, checkIds, nullptr);
    while (top.firstChild) {
        nxItemRemoveTree(top.firstChild);
    }
    return 0;
}
