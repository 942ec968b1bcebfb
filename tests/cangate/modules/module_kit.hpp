#pragma once
// Feeding a message's bytes to a module decoder and reading its items back.
#include "io/nx_stream.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace cgtest {

// Holds the bytes and makes them the current input stream for as long as it lives.
struct Input {
    std::vector<uint8_t> bytes;
    NxIStream stream{};
    Input(std::initializer_list<uint8_t> b) : bytes(b) {
        nxInStreamInit(&stream, bytes.data(), bytes.size());
    }
};

inline float itemFloat(NxItem* item) {
    NxVariant v;
    nxItemPeekValue(item, &v);
    if (!nxVariantIsValid(&v)) {
        return NAN;
    }
    nxVariantToFloat(&v);
    return v.value.Float;
}

inline bool itemValid(NxItem* item) {
    return nxItemIsValid(item) != 0;
}

inline std::string itemText(NxItem* item) {
    NxVariant v;
    nxItemPeekValue(item, &v);
    if (!nxVariantIsValid(&v) || (v.type.tp != NX_STR && v.type.tp != NX_HEAP_STR)) {
        return "<none>";
    }
    return static_cast<const char*>(v.value.Ptr);
}

} // namespace cgtest
