#pragma once
// The HEX side of the NX.Direct link, used by the byte router of nd_link.cpp.
#include "nd_link.hpp"

// Back to waiting for a command digit.
void ndHexReset(NdLink* link);
// One character after ':' (upper-cased); 1 when the frame has ended.
int ndHexRxChar(NdLink* link, char c);
void ndHexRaise(NdLink* link, NdHexEvent event);
// The value of an upper-case hexadecimal digit, -1 for any other character.
int ndHexDigit(char c);
