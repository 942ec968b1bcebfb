// The skeleton's program hooks for test binaries that link the skeleton without a program; the
// rest of the program comes from plt_stub_options.cpp.
#include "plt/plt.hpp"

void taskInit() {}
void taskTick() {}
void taskUpdate() {}
