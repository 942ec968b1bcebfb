#pragma once
#include "cangate_bridge.hpp"

// A charger offered to a charger system while it is typed: 1 ends the typing (the system took
// it as its master, or several members are active). A system without ready members ends the
// program.
int chargerOffer(NxCanService* service, NxCanBridgeDevice* device);
