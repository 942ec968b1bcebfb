/*
 * Gives the inverter-bus stack its constant settings for this program: limits, and a table that
 * pairs the program's own action numbers with the stack's action kinds. The profile points to that
 * table. Both are constant-initialized, so they are ready before any dynamic initializer runs.
 */
#include "busconf_profile.hpp"

using K = Ql2ActKind;

// Numbers 6 to 8 have no entry here.
constinit const Ql2ActTable busconfActions = ql2ActTableOf(
    {
        {.action = QL2_ACT_BC_GET_AC_IN_CONFIG, .kind = K::GetAcInConfig},
        {.action = QL2_ACT_BC_GET_LEDS, .kind = K::GetLeds},
        {.action = QL2_ACT_BC_GET_DEVICE_STATE, .kind = K::GetDeviceState},
        {.action = QL2_ACT_BC_GET_DC, .kind = K::GetDc},
        {.action = QL2_ACT_BC_GET_AC_PHASES, .kind = K::GetAcPhases},
    },
    {
        {.action = QL2_ACT_BC_SET_SETTINGS, .kind = K::SetSettings},
        {.action = QL2_ACT_BC_GET_RAMVARS, .kind = K::GetRamVars},
        {.action = QL2_ACT_BC_GET_SETTINGS, .kind = K::GetSettings},
    },
    13);

constinit const Ql2Profile busconfProfile = {.settingInfoCount = 254,
                                             .ramInfoCount = 254,
                                             .itemNameCount = 155,
                                             .cacheDir = "",
                                             .queryClearsWriteAck = true,
                                             .actions = &busconfActions};
