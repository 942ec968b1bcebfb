/*
 * Builds D-Bus name parts from interface names by testing characters against ASCII ranges and
 * replacing or dropping the rest.
 */
#include "bridges/resugate/resugate_names.hpp"

#include <cctype>

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string resuBusNameElement(const std::string& name, size_t maxLength) {
    std::string out = name.substr(0, maxLength);
    for (char& c : out)
        if (!isAlnum(c))
            c = '_';
    // Inserted after the cut, so the result may be one character longer than maxLength: "1can"
    // with 4 gives _1can.
    if (out.empty() || (out[0] >= '0' && out[0] <= '9'))
        out.insert(out.begin(), '_');
    return out;
}

std::string resuCamelCase(const std::string& name) {
    std::string out;
    bool upper = true;
    for (char c : name) {
        if (!isAlnum(c)) {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out.empty() ? "_" : out;
}
