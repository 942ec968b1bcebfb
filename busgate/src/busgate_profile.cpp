/*
 * Defines the constant tables that adapt the inverter-bus stack to busgate: a map from busgate's
 * action numbers to the stack's action kinds, and a profile that points to that map. Both are
 * constinit, so they are ready before dynamic initialisation starts in other translation units.
 */
#include "busgate_profile.hpp"

using K = Ql2ActKind;

// Number and kind are paired entry by entry, so a gap in the numbering, such as 9, needs no row.
constinit const Ql2ActTable busgateActions = ql2ActTableOf(
    {
        {.action = QL2_ACT_RESET_DEVICES, .kind = K::ResetDevices},
        {.action = QL2_ACT_SET_PANEL_STATE, .kind = K::SetPanelState},
        {.action = QL2_ACT_GET_AC_IN_CONFIG, .kind = K::GetAcInConfig},
        {.action = QL2_ACT_GET_LEDS, .kind = K::GetLeds},
        {.action = QL2_ACT_GET_DEVICE_STATE, .kind = K::GetDeviceState},
        {.action = QL2_ACT_GET_DC, .kind = K::GetDc},
        {.action = QL2_ACT_GET_AC_PHASES, .kind = K::GetAcPhases},
        {.action = QL2_ACT_KWH, .kind = K::Kwh},
        {.action = QL2_ACT_CURRENT_SENSORS, .kind = K::CurrentSensors},
        {.action = QL2_ACT_SET_DEVICE_STATE, .kind = K::SetDeviceState},
    },
    {
        {.action = QL2_ACT_SET_ASSISTANT_VARS, .kind = K::SetAssistantVars},
        {.action = QL2_ACT_SET_SETTINGS, .kind = K::SetSettings},
        {.action = QL2_ACT_GET_ASSISTANT_VARS, .kind = K::GetAssistantVars},
        {.action = QL2_ACT_GET_RAMVARS, .kind = K::GetRamVars},
        {.action = QL2_ACT_GET_SETTINGS, .kind = K::GetSettings},
        {.action = QL2_ACT_GET_ASSISTANTS, .kind = K::GetAssistants},
    },
    18);

// The profile holds the address of busgateActions, not a copy.
constinit const Ql2Profile busgateProfile = {.settingInfoCount = 71,
                                             .ramInfoCount = 20,
                                             .itemNameCount = 200,
                                             .cacheDir = "cache/",
                                             .queryClearsWriteAck = false,
                                             .actions = &busgateActions};
