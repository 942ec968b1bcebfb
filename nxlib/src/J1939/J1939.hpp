#pragma once
// The J1939 layer of the CAN stack. Data longer than one frame travel as NMEA 2000 fast
// packets (nmea2k); there is no J1939 transport protocol here.
#include "J1939/J1939_acl.hpp"
#include "J1939/J1939_hooks.hpp"
#include "J1939/J1939_msg.hpp"
#include "J1939/J1939_nmt.hpp"
#include "J1939/J1939_rx.hpp"
#include "J1939/J1939_sf.hpp"
#include "J1939/J1939_tx.hpp"
