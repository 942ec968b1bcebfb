#pragma once
// What the three bridges share about their item trees.
#include "types/nx_item.hpp"

// Removes and frees every item below a root record of the program's own, which stays.
inline void bridgeRemoveChildren(NxItem* root) {
    while (NxItem* child = nxItemFirstChild(root))
        nxItemRemoveTree(child);
}
