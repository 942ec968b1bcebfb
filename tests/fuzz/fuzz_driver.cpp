// Stand-alone driver for fuzz targets when libFuzzer is not available: feeds the target the
// files named on the command line, then a fixed, reproducible set of edge-case and
// pseudo-random buffers. A crash or a sanitizer report fails the run.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (size_t n = 1; n <= 512; ++n) {
        std::vector<uint8_t> ff(n, 0xFF), zero(n, 0x00);
        LLVMFuzzerTestOneInput(ff.data(), ff.size());
        LLVMFuzzerTestOneInput(zero.data(), zero.size());
    }
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> buf(rng() % 600);
        // Bias towards printable text and small values, the shapes parsers branch on.
        const unsigned mode = rng() % 3;
        for (auto& b : buf) {
            const unsigned r = rng();
            b = mode == 0 ? static_cast<uint8_t>(r) : mode == 1 ? static_cast<uint8_t>(0x20 + r % 0x5F)
                                                              : static_cast<uint8_t>(r % 16);
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    return 0;
}
