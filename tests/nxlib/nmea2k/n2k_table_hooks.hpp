#pragma once
// The transmit-table hooks of the NMEA 2000 engine over one table of one own device, for the
// tests, the fuzz target and the test program: the user points n2kTestTable at its table.
#include "nmea2k/n2k_pgn.hpp"

#include <cstdint>

struct N2kTestTable {
    const N2kPgnRow* rows;
    N2kField* fields;
    N2kPgnRowState* states;
    N2kPgnRowConfig* configs;
    uint8_t* sequences; // none: fast packets are dropped
    int16_t count;
    uint16_t getterValue = 0; // what every getter field gives, as an NX_UN16
    int fieldsChanged = 0;    // calls of n2kPgnFieldsChanged
    int commandHooks = 0;     // calls of n2kPgnCommandHook
};
extern N2kTestTable* n2kTestTable;
