#pragma once
// busgate's profile of the inverter-bus stack: one shared scale table of 71 settings and 20 RAM
// variables for every device, the scale cache in "cache/", 200 named info items, and its
// numbering of the device actions.
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_profile.hpp"

enum Ql2Action : int {
    QL2_ACT_RESET_DEVICES = 0,
    QL2_ACT_SET_PANEL_STATE = 1,
    QL2_ACT_GET_AC_IN_CONFIG = 2,
    QL2_ACT_GET_LEDS = 3,
    QL2_ACT_GET_DEVICE_STATE = 4,
    QL2_ACT_GET_DC = 5,
    QL2_ACT_GET_AC_PHASES = 6,
    QL2_ACT_KWH = 7,
    QL2_ACT_CURRENT_SENSORS = 8,
    QL2_ACT_SET_DEVICE_STATE = 10,
    QL2_ACT_SET_ASSISTANT_VARS = 11,
    QL2_ACT_SET_SETTINGS = 12,
    QL2_ACT_GET_ASSISTANT_VARS = 13,
    QL2_ACT_GET_RAMVARS = 14,
    QL2_ACT_GET_SETTINGS = 15,
    QL2_ACT_GET_ASSISTANTS = 16,
};

extern const Ql2ActTable busgateActions;
extern const Ql2Profile busgateProfile;
