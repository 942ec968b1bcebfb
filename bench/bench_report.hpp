#pragma once
// What the benchmarks share: one line per figure with its target and whether it was met, and
// the figures of another process read from /proc (CPU time, wake-ups, resident memory).
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace nxbench {

// "  <what>  <figure> <unit> (target <= <target>): met" (or "missed"). `atMost` false: the
// target is a least value.
inline void target(const char* what, double figure, const char* unit, double goal,
                   bool atMost = true, int decimals = 3) {
    const bool met = atMost ? figure <= goal : figure >= goal;
    std::printf("  %-44s %10.*f %-12s (target %s %.*f): %s\n", what, decimals, figure, unit,
                atMost ? "<=" : ">=", decimals, goal, met ? "met" : "missed");
}

// A figure whose target is a value with a tolerance on both sides.
inline void targetAbout(const char* what, double figure, const char* unit, double goal,
                        double tolerance, int decimals = 1) {
    const bool met = figure >= goal - tolerance && figure <= goal + tolerance;
    std::printf("  %-44s %10.*f %-12s (target %.*f +- %.*f): %s\n", what, decimals, figure, unit,
                decimals, goal, decimals, tolerance, met ? "met" : "missed");
}

// A figure without a target of its own, aligned with the lines above.
inline void figure(const char* what, double figure, const char* unit, int decimals = 3) {
    std::printf("  %-44s %10.*f %s\n", what, decimals, figure, unit);
}

// A helper program of the benchmarks: in helpers/ beside the running benchmark.
inline std::string helperPath(const char* name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("x");
    dir.resize(dir.rfind('/') + 1);
    return dir + "helpers/" + name;
}

// Sums a numeric field over the threads of a process; `file` is a file of /proc/<pid>/task/<tid>
// and `field` the start of its line ("" for the first number of the file).
inline double sumOverThreads(pid_t pid, const char* file, const char* field) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    double sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/" + file);
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind(field, 0) != 0)
                continue;
            std::istringstream is(line.substr(std::string(field).size()));
            double v = 0;
            is >> v;
            sum += v;
            break;
        }
    }
    closedir(d);
    return sum;
}

// CPU time of all threads of a process, in milliseconds (the scheduler's nanosecond count).
inline double cpuMs(pid_t pid) {
    const double ns = sumOverThreads(pid, "schedstat", "");
    return ns < 0 ? ns : ns / 1e6;
}

// Times the threads of a process went to sleep and were woken again: each wait of the loop
// that did not return at once.
inline double wakeUps(pid_t pid) {
    return sumOverThreads(pid, "status", "voluntary_ctxt_switches:");
}

struct Memory {
    long rss = -1;     // KiB resident
    long anon = -1;    // KiB anonymous: heap, stacks, written pages of the libraries' data
    long file = -1;    // KiB file-backed: program and library pages, shared with others
    long pss = -1;     // KiB proportional: each shared page divided among its users
    long pssAnon = -1; // KiB
    long pssFile = -1; // KiB
    long peakRss = -1; // KiB, VmHWM
};

inline long procKiB(const std::string& path, const char* field) {
    std::ifstream f(path);
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream is(line.substr(key.size()));
            long v = -1;
            is >> v;
            return v;
        }
    }
    return -1;
}

// Private and shared resident memory of a process, in KiB (clean and dirty pages together).
inline std::pair<long, long> privateSharedKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long priv = 0, shared = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string key;
        long value = 0;
        if (!(is >> key >> value)) {
            continue;
        }
        if (key == "Private_Clean:" || key == "Private_Dirty:") {
            priv += value;
        } else if (key == "Shared_Clean:" || key == "Shared_Dirty:") {
            shared += value;
        }
    }
    return {priv, shared};
}

inline Memory memoryOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Memory m;
    m.rss = procKiB(proc + "/smaps_rollup", "Rss");
    m.anon = procKiB(proc + "/smaps_rollup", "Anonymous");
    m.file = m.rss >= 0 && m.anon >= 0 ? m.rss - m.anon : -1;
    m.pss = procKiB(proc + "/smaps_rollup", "Pss");
    m.pssAnon = procKiB(proc + "/smaps_rollup", "Pss_Anon");
    m.pssFile = procKiB(proc + "/smaps_rollup", "Pss_File");
    m.peakRss = procKiB(proc + "/status", "VmHWM");
    return m;
}

// The resident memory of a process, its parts apart, beside a bare program linked to the same
// libraries (the part no code of ours can save); with targets when the process is a gateway.
inline void memoryLines(const char* who, const Memory& m, const Memory* bare, bool gateway) {
    std::printf("  %s resident memory, KiB: rss %ld = anonymous %ld + file-backed %ld; "
                "Pss %ld (anonymous %ld, file %ld); peak rss %ld\n",
                who, m.rss, m.anon, m.file, m.pss, m.pssAnon, m.pssFile, m.peakRss);
    if (bare != nullptr)
        std::printf("  %s beyond the bare program, KiB: anonymous %+ld, file-backed %+ld, "
                    "Pss %+ld\n",
                    who, m.anon - bare->anon, m.file - bare->file, m.pss - bare->pss);
    if (gateway) {
        target("anonymous memory", double(m.anon), "KiB", 600, true, 0);
        target("proportional memory (Pss)", double(m.pss), "KiB", 1024, true, 0);
    }
}

} // namespace nxbench
