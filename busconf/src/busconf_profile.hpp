#pragma once
// busconf's profile of the inverter-bus stack: the full 254 settings and 254 RAM variables of
// every device, the scale cache beside the program, the first 155 info-item names, and its
// numbering of the device actions (the older, smaller set).
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_profile.hpp"

enum Ql2ActionBusconf : int {
    QL2_ACT_BC_GET_AC_IN_CONFIG = 1,
    QL2_ACT_BC_GET_LEDS = 2,
    QL2_ACT_BC_GET_DEVICE_STATE = 3,
    QL2_ACT_BC_GET_DC = 4,
    QL2_ACT_BC_GET_AC_PHASES = 5,
    QL2_ACT_BC_SET_SETTINGS = 9,
    QL2_ACT_BC_GET_RAMVARS = 10,
    QL2_ACT_BC_GET_SETTINGS = 11,
};

extern const Ql2ActTable busconfActions;
extern const Ql2Profile busconfProfile;
