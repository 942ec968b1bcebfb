// Cost of the item tree's 50 ms tick and of a path lookup in a tree of 10,000 items, the size of
// a large gateway service. Prints its figures; a timed program, not a test.
#include "types/nx_item.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGroups = 100;
constexpr int kLeavesPerGroup = 99; // 100 groups + 9,900 leaves = 10,000 items below the root

int notifications;
void onChanged(NxItem*) {
    ++notifications;
}

double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    NxItem root{};
    int items = 0;
    for (int g = 0; g < kGroups; ++g) {
        for (int l = 0; l < kLeavesPerGroup; ++l) {
            const std::string path = "Dev" + std::to_string(g) + "/Value" + std::to_string(l);
            NxItem* leaf = nxItemGetOrCreate(&root, path.c_str());
            NxVariant v;
            nxItemSetChangedCallback(leaf, onChanged);
            // Like a gateway: most values time out after a while, some are throttled.
            nxItemSetTimeout(leaf, 200);
            if (l % 4 == 0) {
                nxItemSetChangeInterval(leaf, 1000);
            }
            nxItemSetLocal(leaf, nxVariantFloat(&v, static_cast<float>(l)));
            ++items;
        }
        ++items;
    }
    const NxItem* probe = nxItemByPath(&root, "Dev0/Value0");
    if (!probe) {
        std::printf("tree not built\n");
        return 1;
    }

    // Ticks: each call timed alone, over 100 s of simulated run time, with half of the
    // leaves changing every second so throttled notifications fall due.
    std::vector<double> both, throttle, idle;
    double allNs = 0;
    for (int t = 0; t < 2000; ++t) {
        if (t % 20 == 10) {
            NxVariant v;
            for (NxItem* g = root.firstChild; g; g = g->next) {
                int l = 0;
                for (NxItem* leaf = g->firstChild; leaf; leaf = leaf->next, ++l) {
                    if (l % 2 == 0) {
                        nxItemSetLocal(leaf, nxVariantFloat(&v, static_cast<float>(t)));
                    }
                }
            }
        }
        const Clock::time_point t0 = Clock::now();
        nxItemTick(&root);
        const double ns = nsSince(t0);
        allNs += ns;
        ((t + 1) % 20 == 0 ? both : (t + 1) % 5 == 0 ? throttle : idle).push_back(ns);
    }
    std::printf("nxItemTick over %d items (median of the calls of each kind):\n", items);
    std::printf("  second + throttle walk (every 20th call): %8.2f ns per item\n",
                median(both) / items);
    std::printf("  throttle walk (every 5th call):           %8.2f ns per item\n",
                median(throttle) / items);
    std::printf(
        "  counters only (the other calls):          %8.2f ns per call, clock read included\n",
        median(idle));
    std::printf("  average over all calls:                   %8.2f ns per item per tick\n",
                allNs / 2000 / items);
    std::printf("  (%d change notifications delivered)\n", notifications);

    // Lookups: the children are searched from the last one back, so the first leaf of the first
    // group is the longest search of this tree.
    struct Lookup {
        const char* name;
        const char* path;
    } lookups[] = {
        {"first leaf (longest search)", "/Dev0/Value0"},
        {"middle leaf", "/Dev50/Value49"},
        {"last leaf (shortest search)", "/Dev99/Value98"},
        {"missing leaf", "/Dev50/Nothing"},
    };
    std::printf("nxItemByPath in the same tree:\n");
    for (const Lookup& l : lookups) {
        constexpr int kRounds = 20000;
        const NxItem* found = nullptr;
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            found = nxItemByPath(&root, l.path);
            asm volatile("" : : "r"(found) : "memory");
        }
        const double ns = nsSince(t0) / kRounds;
        std::printf("  %-28s %9.1f ns per lookup, %6.3f ns per item of the tree%s\n", l.name, ns,
                    ns / items, found ? "" : " (none)");
    }
    nxItemRemoveTree(&root);
    return 0;
}
