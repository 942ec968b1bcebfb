// Variants by value, for tables of test cases.
#pragma once

#include "types/nx_variant.hpp"

namespace nxtest {

// Calls the setter on a local variant and returns a copy of what the returned pointer refers to,
// made before that local goes away. The setter is a template argument, so each pairing of setter
// and argument types is a separate plain function.
template <auto Setter, typename... Args> NxVariant make(Args... args) {
    NxVariant v;
    return *Setter(&v, args...);
}

// Naming the argument types fixes one instantiation, so each constant is an ordinary function
// pointer and its arguments convert as in any call.
inline constexpr auto un8 = &make<nxVariantUn8, uint8_t>;
inline constexpr auto sn8 = &make<nxVariantSn8, int8_t>;
inline constexpr auto un16 = &make<nxVariantUn16, uint16_t>;
inline constexpr auto sn16 = &make<nxVariantSn16, int16_t>;
inline constexpr auto un32 = &make<nxVariantUn32, uint32_t>;
inline constexpr auto sn32 = &make<nxVariantSn32, int32_t>;
inline constexpr auto flt = &make<nxVariantFloat, float>;
inline constexpr auto bits = &make<nxVariantBits, unsigned, uint32_t>;
inline constexpr auto str = &make<nxVariantStr, const char*>;
inline constexpr auto buf = &make<nxVariantBuf, const void*, size_t>;
inline constexpr auto floats = &make<nxVariantFloatArray, const float*, size_t>;

} // namespace nxtest
