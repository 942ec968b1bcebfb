#pragma once
// The firmware loaders of the simulated interface box, as a tap on the simulator's line.
//
// QL2 loader: the host resets the box into its loader with a break (which a pseudo-terminal
// cannot carry, so bytes arriving at 115200 baud stand for it), wakes it with 'U's at 115200,
// asks for its version with 'P' at 19200 and gets five raw bytes: 3, 'V' and three bytes whose
// sum is the loader's check byte. Then the image follows in 76-byte chunks, each answered with
// 'N'; once the whole image is in, the box has its new version and waits for a reset. Bytes at
// 2400 baud mean the box was reset into its application.
//
// QL3 bootloader: reached from the application (identifier request 0xFF 'B' 0x02 answered with
// the key word and two identifiers, 0xFF 'B' 0x01 jumps to the bootloader), or, on a box without
// a working application, straight away. It answers its access pattern with a version frame and
// every request with its answer; frames are 0x00, 0x80 | n, n payload bytes and a checksum that
// makes the payload's sum 0, with every 0x00 among them sent as 0x00 0x80. After the baud-rate
// change it measures the new rate on the autobaud string; requests at another rate than its own
// are noise to it. Starting the application gives the box its new version.
//
// Written from the wire description: it shares nothing with the updaters but the values that
// this system chose for the loaders (nxlib/src/nxbusupd/nxbusupd_constants.hpp).
#include "sim/ql2/ql2_sim.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace ql2sim {

struct Ql2LoaderConfig {
    Bytes version;             // the answer to 'P'; empty: a right one
    bool answerVersion = true; // false: 'P' goes unanswered
    int badAckAt = -1;         // this chunk (0 is the first) is answered with `badAck`
    uint8_t badAck = 'E';
    int silentAt = -1; // this chunk is not answered
    uint32_t newVersion = kQl2ProductId + 136;
};

struct Ql3LoaderConfig {
    bool application = true; // a working application; without one the box waits in its bootloader
    uint32_t keyWord = 0x5EC0A17Bu;
    uint16_t id1 = 0x1170;
    uint16_t id0 = 0x0001;
    unsigned accessAnswerOn = 1; // the access pattern is answered on this attempt; 0: never
    uint8_t functionVersion = 3;
    uint16_t bootblock = 16 << 4; // type << 4 | revision
    bool ackBaudChange = true;    // the baud-rate change is acknowledged with 'N'
    uint32_t firmwareBefore = 201;
    Bytes calibrationMap = Bytes(32, 0); // a bit per EEPROM address the box calibrated
    Bytes eeprom = Bytes(256, 0);
    // By request code, the payload answered instead (empty: no answer); 0xFF stands for the
    // answer to the access pattern.
    std::map<uint8_t, Bytes> answerWith;
    std::set<uint8_t> badChecksum; // answers sent with a wrong checksum
    uint32_t newVersion = kQl3ProductId + 202;
};

struct LoaderRecord {
    // QL2 loader.
    unsigned ql2Entries = 0; // times the loader took the line
    unsigned ql2QueryBaud = 0;
    Bytes ql2Image; // the chunks of the last session
    std::set<unsigned> ql2ChunkBauds;
    unsigned ql2Images = 0; // whole images taken
    // QL3 bootloader.
    std::vector<Bytes> appCommands; // 'B' commands to the application (payloads)
    unsigned accessPatterns = 0;
    struct Request {
        Bytes payload;
        unsigned baud = 0;
    };
    std::vector<Request> requests;
    unsigned autobauds = 0;
    unsigned autobaudBaud = 0;
    uint8_t keyType = 0;
    Bytes nonce;
    Bytes eeprom = Bytes(256, 0); // as written by EEPROM lines
    std::vector<Bytes> codeLines;
    unsigned starts = 0; // new application started
    // Both.
    unsigned noise = 0; // bytes at a rate the loader was not listening at, bad frames
};

class Loaders : public LineTap {
  public:
    explicit Loaders(Ql2LoaderConfig ql2 = {}, Ql3LoaderConfig ql3 = {});

    LoaderRecord record() const;
    void configure(const std::function<void(Ql2LoaderConfig&, Ql3LoaderConfig&)>& change);
    // Waits until the record satisfies the predicate or the time is over.
    bool waitFor(const std::function<bool(const LoaderRecord&)>& pred,
                 std::chrono::milliseconds timeout) const;
    // True while a loader has the line.
    bool active() const;

    bool rxByte(System& sys, uint8_t byte, unsigned baud, Output& out) override;
    bool command(System& sys, const RxFrame& frame, std::vector<Bytes>& answers) override;

  private:
    enum class Ql2Mode { Application, Wake, Program, WaitReset };
    enum class Ql3Mode { Application, Bootloader };

    bool ql2Byte(System& sys, uint8_t byte, unsigned baud, Output& out);
    bool ql3Byte(System& sys, uint8_t byte, unsigned baud, Output& out);
    void ql3Frame(System& sys, const Bytes& payload, unsigned baud, Output& out);
    void ql3Answer(uint8_t code, Bytes payload, Output& out);
    void enterBootloader(Output& out);
    void frameByte(System& sys, uint8_t byte, unsigned baud, Output& out);

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Ql2LoaderConfig ql2_;
    Ql3LoaderConfig ql3_;
    LoaderRecord rec_;

    Ql2Mode ql2Mode_ = Ql2Mode::Application;
    Ql3Mode ql3Mode_ = Ql3Mode::Application;
    unsigned bootRate_ = 2400;
    bool measuring_ = false; // waiting for the autobaud string at the new rate
    Bytes window_;           // the last bytes, for the access pattern and the autobaud string
    // Frame receiver.
    bool start_ = false;
    bool escape_ = false;
    int expected_ = -1; // bytes of payload and checksum still to come; -1: none
    Bytes frame_;
};

// A bootloader frame: 0x00, 0x80 | n, the payload and its checksum, every 0x00 among them sent
// as 0x00 0x80; `spoil` gives it a wrong checksum.
Bytes encodeBootloaderFrame(const Bytes& payload, bool spoil = false);

// Installs the loaders on the simulator and returns them for configuration and record.
std::shared_ptr<Loaders> installLoaders(Sim& sim, Ql2LoaderConfig ql2 = {},
                                        Ql3LoaderConfig ql3 = {});

} // namespace ql2sim
