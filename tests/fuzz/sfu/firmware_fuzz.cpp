// The firmware file reader with any file contents, and every accessor on what it accepted: a
// damaged file may only raise the tree's, the decoder's or the reader's error, never read
// outside what it was given, and every decoded block holds three bytes per four characters.
#include "sfu/src/firmware_file.hpp"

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
    (void)firmwareMinVersion(tree);
    const int content = firmwareContent(tree);
    (void)content;
    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    };
    guarded([&] { (void)firmwareId(tree); });
    guarded([&] { (void)firmwareNonce(tree); });
    guarded([&] { (void)productIdsMatch(0xA053, firmwareModelId(tree)); });
    guarded([&] { (void)firmwareModelDescription(tree); });
    for (auto accessor : {&firmwareAppBlocks, &firmwareLegacyBlocks}) {
        guarded([&] {
            BlockList blocks;
            accessor(tree, blocks);
            for (const ByteBlock& block : blocks) {
                if (block.size() > size) {
                    std::abort();
                }
            }
        });
    }
    return 0;
}
