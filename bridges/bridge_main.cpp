// The process entry of the CAN battery and motor bridges: their log lines carry no time stamp,
// they carry the older build of the CAN driver layer, and their progress texts go to standard
// output with puts/printf, which must reach a pipe line by line (a supervisor reading the
// bridge's output should not wait for a full buffer).
#include "canhw/canhw.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    nxLogSetStyle(NxLogStyle::Untimed);
    nxCanhwSetBuild(NxCanhwBuild::Bridge);
    return pltMain(argc, argv);
}
