#pragma once
#include "cangate_bridge.hpp"

// The system looks for its AC-input companion (function 154) when it has none yet.
void nxbusAttachCompanion(NxCanService* service);
