#pragma once
// Product names for the 16-bit product identifiers that devices report.
#include <cstddef>
#include <cstdint>

struct NxProduct {
    uint16_t id;
    const char* name;
};

// The name of the product, or nullptr for an identifier that no row has (callers supply their
// own fallback text). Identifiers above 0xFFFF never match.
const char* nxProductName(uint32_t id);

// The table itself, for checks and listings.
const NxProduct* nxProductTable(size_t* count);
