#pragma once
#include <cstdint>

namespace tarnwick::USB {

struct VendorEntry {
    uint16_t id;
    const char* name;
};

// Built-in vendor names, ascending by id, ended by an entry with id 0.
extern const VendorEntry kVendorTable[];
// Number of vendors in the table, not counting the terminating entry.
extern const unsigned kVendorTableSize;

} // namespace tarnwick::USB
