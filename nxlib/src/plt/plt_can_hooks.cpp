// The usage, option and argument hooks of the CAN gateway and the bridges: no options and no
// arguments of their own.
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"

#include <cstdio>

void taskUsage(const char* argv0) {
    std::printf("%s\n\n", argv0);
    pltCanCommonUsage();
    std::printf("Norvane Energy B.V.\n");
    std::fflush(stdout);
}

int taskOption(int) {
    return 0;
}

int taskArguments(int count, char**) {
    return pltNoArguments(count);
}
