// sfu: the serial firmware updater of NX.Direct devices.
#include "program.hpp"

int main(int argc, char** argv) {
    nxdirect::sfuMain(argc, argv);
}
