#pragma once
// Start-up of the CAN programs: the command line with the common CAN options, and the device
// link: load the CAN driver plug-ins, choose one gateway, open it at 250 kbit/s and connect its
// receive path to the main loop. Link nx_plt_can; the usage, option and argument hooks that the
// gateway and the bridges take from this layer are in nx_plt_can_hooks.
//
// A CAN program's pltProgram sets .parseCommandLine = pltCanParseCommandLine and
// .openLink = pltOpenCanBus, and its flags hold PLT_THREADS (a driver in callback mode notifies
// the loop from a thread of its own, so the event library needs its locks and a notifiable
// base) and PLT_LOG_START. The battery and motor bridges carry the older build of the CAN
// layer: their openLink calls nxCanhwSetBuild(NxCanhwBuild::Bridge) and then pltOpenCanBus.
#include <cstddef>

struct NxCanhwInterface;

// Parses the command line; returns only when the program may go on.
void pltCanParseCommandLine(int argc, char** argv);
// Loads the drivers, chooses, opens and starts the gateway; returns only on success, else exits
// with 9 to 12, 14 or 15 after its messages.
void pltOpenCanBus();
// The receive-notify callback for drivers in callback mode: requests the update event; any
// thread.
int pltCanRxNotify(void* argument, int count);
// The common part of the help.
void pltCanCommonUsage();
// The description of the chosen gateway, snprintf style.
int pltCanGatewayDescription(char* buffer, size_t size);
