#pragma once
// The XML firmware file, read once into a property tree; each step takes what it needs from it.
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace nxdirect {

class KwbSerial;

// Reads and parses the file; a file that cannot be read ends the program with 29.
void firmwareRead(const std::string& fileName, boost::property_tree::ptree& tree);
// The attribute minver of kwb.updater, "0" when absent.
std::string firmwareMinVersion(const boost::property_tree::ptree& tree);
// The file's rate entries into the link's rate list.
void firmwareLoadRates(const boost::property_tree::ptree& tree, KwbSerial& link);

} // namespace nxdirect
