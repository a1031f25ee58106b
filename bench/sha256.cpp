// Hashes one buffer (byte i is i % 251) with each SHA-256 path and prints, per path, a line
// "<path> <MB per wall second> <MB per CPU second> <digest>", each the best of a few passes:
// on a machine shared with other work, the CPU seconds say what the code does with a core.
// sha256.R runs this and sets the figures beside R's digest package.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/model_bytes/sha256.h"

using mivela::Sha256Path;

namespace {

struct Rates {
    double wall = 0;
    double cpu = 0;
};

Rates best_megabytes_per_second(const std::vector<unsigned char>& bytes, Sha256Path path, int passes,
                                std::string& hex) {
    double best_wall = 1e300, best_cpu = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
        auto start = std::chrono::steady_clock::now();
        std::clock_t cpu_start = std::clock();
        hex = mivela::sha256_hex(bytes.data(), bytes.size(), path);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best_cpu = std::min(best_cpu, double(std::clock() - cpu_start) / CLOCKS_PER_SEC);
        best_wall = std::min(best_wall, elapsed.count());
    }
    double megabytes = bytes.size() / 1e6;
    return {megabytes / best_wall, megabytes / best_cpu};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<unsigned char> bytes(megabytes * 1000000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);

    const char* fastest = mivela::sha256_uses_cpu_instructions() ? "x86-sha" : "portable";
    struct Path {
        const char* name;
        Sha256Path path;
    };
    for (Path run : {Path{fastest, Sha256Path::fastest}, Path{"portable", Sha256Path::portable}}) {
        std::string hex;
        Rates rates = best_megabytes_per_second(bytes, run.path, passes, hex);
        std::printf("%s %.1f %.1f %s\n", run.name, rates.wall, rates.cpu, hex.c_str());
    }
    return 0;
}
