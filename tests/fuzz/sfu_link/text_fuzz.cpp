// Received bytes through the TEXT block parser: every field it delivers has a label without
// a tab and a value without a carriage return, neither empty.
#include "kwb_serial.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(void*, const std::string& label, const std::string& value) {
    if (label.empty() || value.empty() || label.find('\t') != std::string::npos ||
        value.find('\r') != std::string::npos || label.size() + value.size() > 1024) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxdirect::KwbTextParser parser;
    for (size_t i = 0; i < size; ++i) {
        parser.feed(data[i], check, nullptr);
    }
    return 0;
}
