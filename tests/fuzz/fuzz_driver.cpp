// Stand-alone driver for fuzz targets when libFuzzer is not available: feeds the target the
// files named on the command line (every file of a folder named there, in name order: the
// target's seed folder), then a fixed, reproducible set of edge-case and pseudo-random buffers.
// A crash or a sanitizer report fails the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            runFile(arg);
            continue;
        }
        std::vector<std::filesystem::path> seeds;
        for (const auto& entry : std::filesystem::directory_iterator(arg))
            if (entry.is_regular_file())
                seeds.push_back(entry.path());
        std::sort(seeds.begin(), seeds.end());
        for (const auto& seed : seeds)
            runFile(seed);
        std::printf("%zu seeds of %s replayed\n", seeds.size(), argv[i]);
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
            b = mode == 0   ? static_cast<uint8_t>(r)
                : mode == 1 ? static_cast<uint8_t>(0x20 + r % 0x5F)
                            : static_cast<uint8_t>(r % 16);
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    return 0;
}
