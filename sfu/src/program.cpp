/*
 * Runs one command line from start to exit: it parses the options, finds the devices, then lists,
 * resets or updates them. Control goes straight down sfuMain, whose branches end in programExit,
 * and that closes the device links before the output. Both functions share the file-wide finder.
 * The order of the setup calls counts: the lock exists before the log is installed, and the clock
 * starts before programExit can read it.
 */
#include "program.hpp"

#include "device_finder.hpp"
#include "firmware_file.hpp"
#include "output.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt_lock.hpp"

#include <boost/program_options.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace nxdirect {

namespace {

constexpr const char* kMod = "sfu";
// Printed by --version. Its number is a literal of its own, so it has to change together with
// kSfuVersion, which the check against the file's minimum version uses.
constexpr const char* kVersionLine = "VERSION: 1.0.13 (build Jan 30 2017)";

// Lives from the start of main to programExit, which deletes it (closing every link).
std::unique_ptr<DeviceFinder> finder;

namespace po = boost::program_options;

// The command line in two groups: help prints only `allowed`, while the parser is given `all`, so
// the entries in `hidden` work without being shown. Both groups must be filled before they are
// added to `all`, which takes the entries present at that moment.
struct Options {
    po::options_description allowed{"Allowed options", 80, 40};
    po::options_description hidden{"Hidden options", 80, 40};
    po::options_description all{"All options", 80, 40};

    Options() {
        allowed.add_options()                                                                  //
            ("no_version_check", "do not check version after update by hex")                   //
            ("baud,b", po::value<int>(), "change baud rate, 19200/57600/115200/230400/460800") //
            ("dump,d", "dump communication to output")                                         //
            ("file,f", po::value<std::string>(), "nx.direct update file")                      //
            ("help,h", "produce help message")                                                 //
            ("ignore_errors,i", "continue when settings can not be transfered")                //
            ("loader,l", "auto update the KWB loader (requires boot.new.kwb)")                 //
            ("serial,s", po::value<std::string>(), "serial port")                              //
            ("xml,x", "enable XML output")                                                     //
            ("quiet,q", "do not ping for devices on the bus")                                  //
            ("version,V", "version")                                                           //
            ("verbose,v", "verbose");
        hidden.add_options()                                  //
            ("no_device_check", "skip the device type check") //
            ("reset,r", "reset to factory default settings")  //
            ("?,?", "produce help message");
        all.add(allowed).add(hidden);
    }
};

} // namespace

void programExit(int code) {
    // release() empties the global before the delete, so the static destructor run by std::exit
    // finds nothing to delete again.
    if (finder) {
        // Deleted by hand: a close that throws out of the destructor must reach the catch below,
        // and unique_ptr::reset is noexcept (it would end the process through terminate).
        DeviceFinder* closing = finder.release();
        try {
            delete closing;
        } catch (...) {
            outputEnd();
            std::exit(10);
        }
    }
    // Reached only when the links closed without an exception. The divisions take the time as
    // microseconds: 12345678 is logged as "012.345".
    NxTime elapsed = 0;
    nxTimeElapsed(&elapsed);
    nxLogInfo(kMod, "done in %03d.%03d", static_cast<int>(elapsed / 1000000),
              static_cast<int>((elapsed / 1000) % 1000));
    outputEnd();
    std::fflush(stdout);
    std::exit(code);
}

void sfuMain(int argc, char** argv) {
    pltLockInit();
    pltInitDone();
    nxTimeInit();
    finder = std::make_unique<DeviceFinder>();
    outputSelect(&consoleOutput);
    outputInstallLog();
    nxLogSetLevel(NX_LOG_ERROR);

    auto options = std::make_unique<Options>();
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options->all), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        outputError("%s", e.what());
        programExit(255);
    }

    // Help is answered before --xml is looked at, so it comes in the console form even when both
    // are given.
    if (vm.count("help") != 0 || vm.count("?") != 0) {
        outputStart();
        std::cout << options->allowed << "\n";
        std::cout.flush();
        programExit(0);
    }
    if (vm.count("xml") != 0) {
        // setvbuf has to come before the first output on the stream. Line buffering hands a
        // program reading through a pipe each line as it is completed, not a full buffer at a
        // time.
        std::setvbuf(stdout, nullptr, _IOLBF, 8192);
        outputSelect(&xmlOutput);
    }
    outputStart();
    if (vm.count("version") != 0) {
        outputMessage("%s", kVersionLine);
        programExit(0);
    }
    nxLogSetLevel(vm.count("verbose") != 0 ? NX_LOG_INFO : NX_LOG_ERROR);
    nxLogInfo(kMod, "start");

    const bool haveFile = vm.count("file") != 0;
    const std::string file = haveFile ? vm["file"].as<std::string>() : std::string();
    if (haveFile) {
        // A wrong path ends the run here with 33, before any port is searched; the contents are
        // read only after devices are found.
        std::ifstream probe(file);
        if (!probe.is_open()) {
            nxLogError(kMod, "Firmware file does not exist");
            programExit(33);
        }
    }

    int found = 0;
    if (vm.count("serial") != 0) {
        found = finder->checkPort(vm["serial"].as<std::string>(), vm.count("quiet") != 0);
    } else {
        outputMessage("Querying devices");
        found = finder->enumerate() != nullptr ? 1 : 0;
    }
    nxLogInfo(kMod, "enumerate done");
    if (found == 0) {
        finder->list();
        programExit(3);
    }
    if (!haveFile) {
        if (vm.count("reset") != 0) {
            programExit(finder->resetAll());
        }
        finder->list();
        programExit(0);
    }

    const bool verify = vm.count("no_version_check") == 0;
    const bool checkDevice = vm.count("no_device_check") == 0;
    const bool loader = vm.count("loader") != 0;
    const bool reset = vm.count("reset") != 0;
    const bool ignoreErrors = vm.count("ignore_errors") != 0;
    const bool dump = vm.count("dump") != 0;
    const int baud = vm.count("baud") != 0 ? vm["baud"].as<int>() : 0;
    options.reset();

    boost::property_tree::ptree firmware;
    firmwareRead(file, firmware); // ends the program with 29 when the file cannot be read

    const std::string minVersion = firmwareMinVersion(firmware);
    // Versions compare as numbers: 1.0.13 is 0x010013, so a file that asks for 1.0.14 (0x010014)
    // ends the run with 97 before any device is updated.
    if (parseVersion(kSfuVersion) < parseVersion(minVersion.c_str())) {
        outputError("Please upgrade the updater (at least %s is required)", minVersion.c_str());
        programExit(97);
    }
    if (dump) {
        finder->enableDump();
    }
    programExit(
        finder->updateAll(firmware, verify, loader, checkDevice, baud, reset, ignoreErrors));
}

} // namespace nxdirect
