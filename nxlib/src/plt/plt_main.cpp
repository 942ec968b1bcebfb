/*
 * Hands the process entry to pltMain, whose result becomes the exit code.
 */
#include "plt/plt.hpp"

int main(int argc, char** argv) {
    return pltMain(argc, argv);
}
