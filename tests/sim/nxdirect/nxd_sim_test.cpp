// The NX.Direct simulator seen from the host end of its pty: TEXT blocks and HEX answers are
// compared with bytes worked out by hand from the wire rules (sum of a block 0 modulo 256; a
// HEX frame's command plus bytes plus checksum 0x55), never with the simulator's own encoder.
#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/sim/nxdirect/pty_peer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// Runs the simulator in the test process and plays the host on its pty, checking what arrives
// there as well as what the simulator records of the requests. Most tests use Sim, which starts
// one profile and opens a peer on it; the others start the simulator themselves because they need
// a link path or no reader at first. Settings and faults are switched by direct calls, while
// blocks already written stay in the pty. A test therefore waits on the block counter or a
// recorded request, or reads past older blocks, before it judges the effect of a change.
constexpr auto kFast = 20ms;

// One running simulator with the host end already open. The constructor can only use EXPECT, since
// ASSERT returns from the function and does not compile in a constructor; a failed start leaves
// both pointers null.
struct Sim {
    explicit Sim(NxdSimProfile profile, std::chrono::milliseconds period = kFast) {
        NxdSimOptions o;
        o.profile = profile;
        o.textPeriod = period;
        std::string error;
        sim = NxdSim::start(o, &error);
        EXPECT_NE(sim, nullptr) << error;
        if (sim) {
            peer = std::make_unique<PtyPeer>(sim->ptyPath());
            EXPECT_TRUE(peer->ok());
        }
    }
    // The HEX answer to one request line; TEXT blocks in between are skipped.
    std::optional<std::string> ask(const std::string& line) {
        // The newline ends the frame. The answer is simply the next HEX frame in the stream, so a
        // frame left unread by an earlier step would be taken for it.
        EXPECT_TRUE(peer->write(line + "\n"));
        return peer->nextHex();
    }
    // Declared before the peer so that it is destroyed after it: the host end closes first, then
    // the simulator.
    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<PtyPeer> peer;
};

// Merges several blocks into one map, because a profile may spread its fields over more than one
// block per period. Each block must have a valid sum by itself, and a label seen again takes the
// later value.
std::map<std::string, std::string> periodFields(Sim& s, size_t blocksPerPeriod) {
    std::map<std::string, std::string> fields;
    for (size_t i = 0; i < blocksPerPeriod; ++i) {
        const auto block = s.peer->nextBlock();
        EXPECT_TRUE(block.has_value());
        if (!block) {
            // EXPECT does not leave the function, so this break is what keeps the empty optional
            // from being dereferenced.
            break;
        }
        EXPECT_TRUE(blockSumIsZero(*block));
        for (const auto& [label, value] : blockFields(*block)) {
            EXPECT_LE(label.size(), 8u) << label;
            EXPECT_LE(value.size(), 32u) << label;
            fields[label] = value;
        }
    }
    return fields;
}

} // namespace

TEST(NxdSimText, GenericBlockIsByteExact) {
    Sim s(NxdSimProfile::Generic);
    // The bytes before the checksum byte add up to 0x08 modulo 256 (worked out by hand from the
    // field texts), so the checksum byte is 0x100 - 0x08 = 0xF8.
    const std::string expected = "\r\nPID\t0xA330\r\nFW\t0115\r\nSER#\tHQ1522QWERT\r\nV\t13200"
                                 "\r\nI\t2100\r\nT\t21\r\nCS\t4\r\nERR\t0\r\nChecksum\t\xF8";
    // With no field changed, each period must repeat the same bytes, checksum included.
    for (int i = 0; i < 3; ++i) {
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(*block, expected);
    }
}

TEST(NxdSimText, EveryProfileSendsItsFieldsWithValidChecksums) {
    // The blocksPerPeriod value says how many blocks carry the full set of fields: 2 for both
    // battery monitors, 1 for the rest. Absent labels can only be judged once all of those blocks
    // have been read.
    struct Case {
        NxdSimProfile profile;
        size_t blocksPerPeriod;
        std::map<std::string, std::string> some; // fields that must be there
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {NxdSimProfile::BatteryMonitor,
         2,
         {{"PID", "0x203"},
          {"V", "12873"},
          {"I", "-3250"},
          {"CE", "-12345"},
          {"SOC", "876"},
          {"KWB", "700"},
          {"FW", "0308"},
          {"Alarm", "OFF"},
          {"H1", "-55000"},
          {"H18", "1876"}},
         {"VS"}},
        {NxdSimProfile::BatteryMonitorNoHex,
         2,
         {{"KWB", "602S"}, {"VS", "12650"}, {"TTG", "-1"}, {"H15", "11900"}},
         {"PID", "P"}},
        {NxdSimProfile::SolarCharger,
         1,
         {{"PID", "0xA053"},
          {"FW", "159"},
          {"SER#", "HQ1328A1B2C"},
          {"VPV", "35670"},
          {"PPV", "75"},
          {"LOAD", "ON"},
          {"HSDS", "2"},
          {"H20", "120"}},
         {}},
        {NxdSimProfile::Inverter,
         1,
         {{"PID", "0xA231"}, {"MODE", "2"}, {"AC_OUT_V", "23000"}, {"AC_OUT_I", "12"}},
         {}},
        {NxdSimProfile::Generic, 1, {{"PID", "0xA330"}, {"T", "21"}}, {"CE", "VS", "KWB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nxdSimProfileName(c.profile));
        Sim s(c.profile);
        // Two periods are read, so the full set is seen even if reading starts in the middle of
        // one: four blocks for a battery monitor, two for the others.
        const auto fields = periodFields(s, c.blocksPerPeriod * 2);
        for (const auto& [label, value] : c.some) {
            const auto it = fields.find(label);
            // Must be fatal, as the iterator is dereferenced on the next line.
            ASSERT_NE(it, fields.end()) << label;
            EXPECT_EQ(it->second, value) << label;
        }
        for (const auto& label : c.absent) {
            EXPECT_EQ(fields.count(label), 0u) << label;
        }
    }
}

TEST(NxdSimText, FieldsAndMirroredRegistersChangeAtRunTime) {
    Sim s(NxdSimProfile::SolarCharger);
    ASSERT_TRUE(s.sim->setField("V", "12000"));
    ASSERT_TRUE(s.sim->setField("Extra", "---")); // a new label joins the block
    ASSERT_TRUE(s.sim->setRegister(0xEDDA, 21));  // ERR shows the error register
    // The label is matched without regard to case: the existing CS changes and no field named cs
    // appears, which the empty lookup of cs further down confirms.
    ASSERT_TRUE(s.sim->setField("cs", "5"));      // and CS sets the state register
    ASSERT_TRUE(s.sim->removeField("H23"));
    // The checksum is computed for each block, so its label cannot be set as a field.
    EXPECT_FALSE(s.sim->setField("Checksum", "1"));
    EXPECT_EQ(s.sim->registerValue(0x0201), 5u);
    EXPECT_EQ(s.sim->field("ERR"), "21");

    const uint64_t now = s.sim->blocksSent();
    ASSERT_TRUE(s.sim->waitForBlocks(now + 1, 2s));
    // Skip what was already on its way, then look at a block made after the changes.
    std::map<std::string, std::string> fields;
    // The bound of 50 blocks keeps a change that never shows from looping for ever. The lookup of
    // V in the still empty map gives an empty string, so the first pass always runs.
    for (int i = 0; i < 50 && fields["V"] != "12000"; ++i) {
        // Without this, a field from an older block, such as H23, would linger and hide its
        // removal.
        fields.clear();
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        ASSERT_TRUE(blockSumIsZero(*block));
        for (const auto& [l, v] : blockFields(*block)) {
            fields[l] = v;
        }
    }
    EXPECT_EQ(fields["V"], "12000");
    EXPECT_EQ(fields["Extra"], "---");
    EXPECT_EQ(fields["ERR"], "21");
    EXPECT_EQ(fields["cs"], "");
    EXPECT_EQ(fields["CS"], "5");
    EXPECT_EQ(fields.count("H23"), 0u);
}

TEST(NxdSimText, ChecksumBytesThatLookLikeFrameCharactersAreSentRaw) {
    // Pick values of an extra field so the checksum byte becomes ':', CR, LF and TAB in turn.
    Sim s(NxdSimProfile::Generic);
    for (const char wanted : {':', '\r', '\n', '\t'}) {
        SCOPED_TRACE(static_cast<int>(wanted));
        const std::string base = "\r\nPID\t0xA330\r\nFW\t0115\r\nSER#\tHQ1522QWERT\r\nV\t13200"
                                 "\r\nI\t2100\r\nT\t21\r\nCS\t4\r\nERR\t0\r\nX\t";
        // Four characters from '<' to '~' reach every sum modulo 256 (':' would start a frame).
        std::string value;
        // Counts n through four base-67 digits, one per character, as '<' to '~' are 67 codes.
        // Sums run from 4 * 60 = 240 to 4 * 126 = 504, which is 265 values in a row and so covers
        // all 256 remainders. 67^4 is about 20 million and fits an int.
        for (int n = 0; n < 67 * 67 * 67 * 67 && value.empty(); ++n) {
            const std::string v = {static_cast<char>('<' + n % 67),
                                   static_cast<char>('<' + n / 67 % 67),
                                   static_cast<char>('<' + n / (67 * 67) % 67),
                                   static_cast<char>('<' + n / (67 * 67 * 67))};
            // The sum is zero only if the wanted character is the very checksum byte these fields
            // call for.
            if (blockSumIsZero(base + v + "\r\nChecksum\t" + wanted)) {
                value = v;
            }
        }
        ASSERT_FALSE(value.empty());
        // The first pass adds X and later passes replace its value, so the base text stays right
        // with a single X field.
        ASSERT_TRUE(s.sim->setField("X", value));
        std::optional<std::string> block;
        for (int i = 0; i < 50; ++i) {
            block = s.peer->nextBlock();
            ASSERT_TRUE(block.has_value());
            // Blocks made before the change may still be ahead in the pty, so the right one is
            // known by its X value and not by its position.
            if (block->find("\r\nX\t" + value + "\r\n") != std::string::npos) {
                break;
            }
        }
        EXPECT_TRUE(blockSumIsZero(*block));
        // The last byte of a block is its checksum. A simulator that escaped it, or a reader that
        // took it for a line end or a frame start, would fail here.
        EXPECT_EQ(block->back(), wanted);
    }
}

TEST(NxdSimText, NobodyReadingDoesNotPileUpOldBlocks) {
    NxdSimOptions o;
    o.profile = NxdSimProfile::SolarCharger;
    o.textPeriod = 1ms;
    auto sim = NxdSim::start(o);
    ASSERT_NE(sim, nullptr);
    // 200 blocks of about 230 bytes each: far more than the limit of unread input.
    ASSERT_TRUE(sim->waitForBlocks(200, 5s));
    PtyPeer peer(sim->ptyPath());
    ASSERT_TRUE(peer.ok());
    // Stops new blocks before the drain; at one block per millisecond the loop below might
    // otherwise keep finding input.
    sim->setSilent(true);
    while (peer.fill(0)) {
    }
    // The 200 blocks come to about 46000 bytes, so staying below 4096 shows that old output was
    // thrown away and not kept for a late reader.
    EXPECT_LT(peer.buffer().size(), 4096u);
}

TEST(NxdSimText, DroppedUnreadOutputLeavesOnlyBlocksWithTheChangedFields) {
    NxdSimOptions o;
    o.profile = NxdSimProfile::Generic;
    o.textPeriod = 20ms;
    auto sim = NxdSim::start(o);
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->waitForBlocks(3, 5s)); // blocks with the old fields wait in the pty
    // The field goes first and the unread output second. The other way round, a block made between
    // the two calls could still carry PID.
    sim->removeField("PID");
    sim->dropUnread();
    PtyPeer peer(sim->ptyPath());
    ASSERT_TRUE(peer.ok());
    for (int i = 0; i < 3; ++i) {
        const auto block = peer.nextBlock();
        ASSERT_TRUE(block.has_value());
        const auto fields = blockFields(*block);
        EXPECT_TRUE(std::none_of(fields.begin(), fields.end(), [](const auto& f) {
            return f.first == "PID";
        })) << *block;
    }
}

TEST(NxdSimFault, BadChecksumOnTheNextBlockOnly) {
    Sim s(NxdSimProfile::Generic);
    ASSERT_TRUE(s.peer->nextBlock().has_value());
    s.sim->corruptNextBlock();
    std::vector<bool> good;
    for (int i = 0; i < 8; ++i) {
        // Good blocks may already be waiting when the fault is set, so the bad one has no fixed
        // place among the eight; only its count is checked. The last block must be good, which
        // shows that the fault ends by itself.
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        good.push_back(blockSumIsZero(*block));
    }
    EXPECT_EQ(std::count(good.begin(), good.end(), false), 1);
    EXPECT_TRUE(good.back());
}

TEST(NxdSimFault, BadChecksumOnEveryBlockUntilSwitchedOff) {
    Sim s(NxdSimProfile::BatteryMonitor);
    // This profile sends two blocks per period, so the six bad blocks in a row counted below
    // include both kinds.
    s.sim->corruptEveryBlock(true);
    const uint64_t from = s.sim->blocksSent();
    ASSERT_TRUE(s.sim->waitForBlocks(from + 1, 2s));
    // Blocks written after the switch are all bad, and off again means all good.
    int bad = 0;
    for (int i = 0; i < 40 && bad < 6; ++i) {
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        if (!blockSumIsZero(*block)) {
            ++bad;
        } else {
            // Good blocks are accepted only before the first bad one, as leftovers from before the
            // switch.
            EXPECT_EQ(bad, 0) << "a good block after the first bad one";
        }
    }
    EXPECT_EQ(bad, 6);
    s.sim->corruptEveryBlock(false);
    const uint64_t off = s.sim->blocksSent();
    ASSERT_TRUE(s.sim->waitForBlocks(off + 4, 2s));
    bool sawGood = false;
    // Bad blocks written earlier are still to be read, so this looks for the first good one
    // instead of expecting it at once.
    for (int i = 0; i < 40 && !sawGood; ++i) {
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        sawGood = blockSumIsZero(*block);
    }
    EXPECT_TRUE(sawGood);
}

TEST(NxdSimFault, SilenceStopsTextAndHexAnswers) {
    Sim s(NxdSimProfile::SolarCharger);
    ASSERT_TRUE(s.peer->nextBlock().has_value());
    s.sim->setSilent(true);
    const uint64_t blocks = s.sim->blocksSent();
    // Taken before the ping is written and passed as the after filter, so only a request that
    // comes later can match.
    const uint64_t seq = s.sim->lastSeq();
    ASSERT_TRUE(s.peer->write(":154\n"));
    const auto req = s.sim->waitForRequest(NxdSimMatch{.command = 1, .after = seq}, 2s);
    ASSERT_TRUE(req.has_value());
    // Silence stops the answer and not the listening: the request is still received and recorded,
    // with an empty reply.
    EXPECT_EQ(req->answer, NxdSimAnswer::Silent);
    EXPECT_TRUE(req->reply.empty());
    // Ten periods without a block.
    EXPECT_FALSE(s.sim->waitForBlocks(blocks + 1, 10 * kFast));
    // Periods passed in silence are not counted as sent blocks, which is why the counter can be
    // used to see output resume.
    EXPECT_EQ(s.sim->blocksSent(), blocks);
    s.sim->setSilent(false);
    ASSERT_TRUE(s.sim->waitForBlocks(blocks + 1, 2s));
    // Nothing answered the ping: only blocks arrive.
    for (int i = 0; i < 3; ++i) {
        const auto item = s.peer->next();
        ASSERT_TRUE(item.has_value());
        // A HEX item here would mean that the ping had been held back and answered once the
        // silence ended.
        EXPECT_FALSE(item->hex) << item->bytes;
    }
}

TEST(NxdSimFault, ProductChangeShowsInTextAndHex) {
    Sim s(NxdSimProfile::SolarCharger);
    s.sim->changeProduct(0xA060);
    bool seen = false;
    // Blocks with the old product id 0xA053 may come first, so up to 20 are searched.
    for (int i = 0; i < 20 && !seen; ++i) {
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        for (const auto& [l, v] : blockFields(*block)) {
            seen = seen || (l == "PID" && v == "0xA060");
        }
    }
    EXPECT_TRUE(seen);
    // The id travels low byte first, as 60 A0, and 0x01 + 0x60 + 0xA0 + 0x54 = 0x155, which is
    // 0x55 modulo 256.
    EXPECT_EQ(s.ask(":451"), ":160A054");             // product id 0xA060 in a "done" frame
    EXPECT_EQ(s.ask(":70001004D"), ":700010060A04D"); // GET 0x0100
}

TEST(NxdSimFault, DroppedHexRepliesThenAnswersAgain) {
    Sim s(NxdSimProfile::SolarCharger);
    s.sim->dropHexReplies(2);
    ASSERT_TRUE(s.peer->write(":7F0ED0071\n:154\n"));
    // The ping is the second frame written, so once it is recorded both drops are used up and the
    // next request must be answered.
    ASSERT_TRUE(s.sim->waitForRequest(NxdSimMatch{.command = 1}, 2s).has_value());
    // C8 00 is 200, low byte first. Had the ping been answered after all, its reply would be read
    // here instead.
    EXPECT_EQ(s.ask(":7F0ED0071"), ":7F0ED00C800A9"); // the first answer is to the third frame
    const auto reqs = s.sim->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].answer, NxdSimAnswer::Dropped);
    EXPECT_EQ(reqs[1].answer, NxdSimAnswer::Dropped);
    EXPECT_EQ(reqs[2].answer, NxdSimAnswer::Replied);
}

TEST(NxdSimFault, ClosedPortLooksUnplugged) {
    // The simulator is started by hand here because Sim has no way to pass a link path.
    const std::string link = ::testing::TempDir() + "ttyNXD_close";
    NxdSimOptions o;
    o.profile = NxdSimProfile::Inverter;
    o.textPeriod = kFast;
    o.linkPath = link;
    auto sim = NxdSim::start(o);
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->portPath(), link);
    struct stat st {};
    ASSERT_EQ(::stat(link.c_str(), &st), 0); // the link leads to the pty
    PtyPeer peer(link);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.nextBlock().has_value());
    // Closing must end the stream for a host that has the port open and also remove both names by
    // which it could be opened again.
    sim->closePort();
    EXPECT_TRUE(sim->portClosed());
    // The host reads to the end and then sees the port gone.
    while (peer.fill(2000)) {
    }
    EXPECT_TRUE(peer.eof());
    // Uses lstat because stat follows the link and would fail on a dangling one too; this shows
    // that the link itself is gone.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_NE(::access(sim->ptyPath().c_str(), F_OK), 0);
    EXPECT_FALSE(sim->sendRaw(":154\n"));
}

TEST(NxdSimHex, AnswersHandMadeFrames) {
    // In GET and SET answers the byte after the register id holds flags: 00 for done, 01 for an
    // unknown id, 02 for read-only, 04 for a refused value. A refused SET returns the value still
    // held: 2D 01 is 301, above the maximum, and the answer carries C8 00, the old 200. An
    // accepted SET is answered and then echoed as an A frame, unless the row says otherwise.
    struct Case {
        NxdSimProfile profile;
        const char* what;
        std::string request;
        std::vector<std::string> replies; // empty: no answer
    };
    const auto solar = NxdSimProfile::SolarCharger;
    const Case cases[] = {
        {solar, "ping: version 0x4159", ":154", {":55941B6"}},
        {solar, "application version", ":352", {":15941BA"}},
        {solar, "product id 0xA053", ":451", {":153A061"}},
        {solar, "GET 0xEDF0 = 200", ":7F0ED0071", {":7F0ED00C800A9"}},
        {solar, "GET without flags", ":7F0ED71", {":7F0ED00C800A9"}},
        {solar, "GET signed 0xED8F = 53", ":78FED00D2", {":78FED0035009D"}},
        {solar, "GET unknown id", ":734120008", {":734120107"}},
        {solar, "SET stored and echoed", ":8F0ED009600DA", {":8F0ED009600DA", ":AF0ED009600D8"}},
        {solar, "SET above the maximum", ":8F0ED002D0142", {":8F0ED04C800A4"}},
        {solar, "SET of the wrong width", ":8F0ED00056B", {":8F0ED04C800A4"}},
        {solar, "SET read-only", ":88DED00E803E8", {":88DED0241058B"}},
        {solar, "SET unknown id", ":8341200010006", {":834120106"}},
        {solar, "bad checksum", ":7F0ED0072", {":4AAAAFD"}},
        {solar, "lower-case digits", ":7f0ed0071", {":4AAAAFD"}},
        {solar, "odd number of digits", ":7F0ED007", {":4AAAAFD"}},
        {solar, "unknown command", ":94C", {":352"}},
        {solar, "restart is not answered", ":64F", {}},
        {solar,
         "overall history",
         ":74F1000EF",
         {":74F100001000211000039300000C8320000A011B405029C046C"}},
        {solar,
         "history of day 0",
         ":7501000EE",
         {":7501000007800000023000000A505EC0400000000005F003C00B40036010000680004100200B5"}},
        {solar, "no history for day 3", ":7531000EB", {":7531001EA"}},
        {NxdSimProfile::BatteryMonitor, "ping: version 0x4308", ":154", {":5084305"}},
        {NxdSimProfile::BatteryMonitor,
         "two serials joined by a comma",
         ":70A010043",
         {":70A010048513132353041314232432C4851313332385936544636C7"}},
        {NxdSimProfile::Inverter, "SET mode off, no echo", ":80002000447", {":80002000447"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new simulator for each row keeps a value stored by one SET from changing the answers
        // of later rows.
        Sim s(c.profile, 1000ms); // few blocks in the way
        ASSERT_TRUE(s.peer->write(c.request + "\n"));
        for (const auto& reply : c.replies) {
            EXPECT_EQ(s.peer->nextHex(), reply);
        }
        // A ping behind it is answered next, so nothing else came in between.
        EXPECT_EQ(s.ask(":154").has_value(), true);
        const auto reqs = s.sim->requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The line is recorded as it was received, without its newline, even when the frame is bad
        // or in lower case.
        EXPECT_EQ(reqs[0].line, c.request);
    }
}

TEST(NxdSimHex, SetIsReadBackAndDecodedInTheRecord) {
    Sim s(NxdSimProfile::SolarCharger);
    // With the echo on, the A frame after the SET would be read as the answer to the GET that
    // follows.
    s.sim->setAsyncEcho(false);
    EXPECT_EQ(s.ask(":8F0ED009600DA"), ":8F0ED009600DA"); // 0xEDF0 = 150
    EXPECT_EQ(s.ask(":7F0ED0071"), ":7F0ED009600DB");
    EXPECT_EQ(s.sim->registerValue(0xEDF0), 150u);

    // A request already on record satisfies the wait, so the order of asking and waiting does not
    // matter. Sequence numbers start at 1, which makes the SET 1 and the GET 2.
    const auto set = s.sim->waitForRequest(NxdSimMatch::set(0xEDF0), 1s);
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->valid);
    EXPECT_EQ(set->seq, 1u);
    EXPECT_TRUE(set->hasFlags);
    // Only the value bytes are kept, low byte first as on the wire; register id, flags and
    // checksum are left out.
    EXPECT_EQ(set->data, (std::vector<uint8_t>{0x96, 0x00}));
    EXPECT_EQ(set->answer, NxdSimAnswer::Replied);
    // The recorded reply keeps the newline that nextHex strips.
    EXPECT_EQ(set->reply, ":8F0ED009600DA\n");
    const auto get = s.sim->waitForRequest(NxdSimMatch::get(0xEDF0), 1s);
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->seq, 2u);
    EXPECT_TRUE(get->data.empty());

    // Filters: by data, by sequence, and a deadline when nothing matches.
    NxdSimMatch other = NxdSimMatch::set(0xEDF0);
    other.data = std::vector<uint8_t>{0x97, 0x00};
    EXPECT_FALSE(s.sim->waitForRequest(other, 50ms).has_value());
    // The second argument is the sequence number to look after. The only SET has number 1, so
    // nothing later matches.
    EXPECT_FALSE(s.sim->waitForRequest(NxdSimMatch::set(0xEDF0, 1), 50ms).has_value());
    // Without a command in the filter both the SET and the GET of this register count.
    EXPECT_EQ(s.sim->countRequests(NxdSimMatch{.reg = 0xEDF0}), 2u);

    // A bad frame is recorded, and only found when asked for.
    ASSERT_TRUE(s.peer->write(":7F0ED0072\n"));
    // The checksum is one too high, giving 0x56 instead of 0x55, yet the command is still decoded
    // and can be matched once validOnly is off.
    NxdSimMatch bad{.command = 7, .after = 2, .validOnly = false};
    const auto rec = s.sim->waitForRequest(bad, 1s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->valid);
    EXPECT_EQ(rec->answer, NxdSimAnswer::FrameError);
    // By default a filter passes over bad frames, so the same range now counts none.
    EXPECT_EQ(s.sim->countRequests(NxdSimMatch{.after = 2}), 0u);
}

TEST(NxdSimHex, SetOfAMirroredRegisterShowsInText) {
    Sim s(NxdSimProfile::Inverter);
    // One value byte, 04, is written to register 0x0200; the profile starts with MODE 2, so a 4 in
    // the text can only come from this SET.
    EXPECT_EQ(s.ask(":80002000447"), ":80002000447"); // MODE 4
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        const auto block = s.peer->nextBlock();
        ASSERT_TRUE(block.has_value());
        for (const auto& [l, v] : blockFields(*block)) {
            seen = seen || (l == "MODE" && v == "4");
        }
    }
    EXPECT_TRUE(seen);
}

TEST(NxdSimHex, DeviceSideFrames) {
    Sim s(NxdSimProfile::SolarCharger);
    ASSERT_TRUE(s.sim->sendAsync(0xED8D));
    EXPECT_EQ(s.peer->nextHex(), ":A8DED0041058B");
    // A register the profile does not have cannot be announced, and the call says so.
    EXPECT_FALSE(s.sim->sendAsync(0x1234));
    // Raw bytes go out as given, with no checksum added or checked, so a test can send the host a
    // broken frame.
    ASSERT_TRUE(s.sim->sendRaw(":7F0\n"));
    EXPECT_EQ(s.peer->nextHex(), ":7F0");
    // A ping reply from the host is recorded and not answered.
    ASSERT_TRUE(s.peer->write(":5084305\n"));
    const auto req = s.sim->waitForRequest(NxdSimMatch{.command = 5}, 1s);
    ASSERT_TRUE(req.has_value());
    // The data is the version word, low byte first, without the checksum byte 05.
    EXPECT_EQ(req->data, (std::vector<uint8_t>{0x08, 0x43}));
    EXPECT_EQ(req->answer, NxdSimAnswer::NoReply);
}

TEST(NxdSimHex, ProfileWithoutHexIgnoresFrames) {
    Sim s(NxdSimProfile::BatteryMonitorNoHex);
    ASSERT_TRUE(s.peer->write(":154\n:7F0ED0071\n"));
    // Waiting for the second frame makes sure the ping before it is on record too, so the loop
    // sees both.
    ASSERT_TRUE(s.sim->waitForRequest(NxdSimMatch{.command = 7}, 1s).has_value());
    for (const auto& r : s.sim->requests()) {
        EXPECT_EQ(r.answer, NxdSimAnswer::NoHex);
        EXPECT_TRUE(r.reply.empty());
    }
    const uint64_t blocks = s.sim->blocksSent();
    // Four more blocks give a late answer time to appear among the items read below.
    ASSERT_TRUE(s.sim->waitForBlocks(blocks + 4, 2s));
    for (int i = 0; i < 4; ++i) {
        const auto item = s.peer->next();
        ASSERT_TRUE(item.has_value());
        EXPECT_FALSE(item->hex) << item->bytes;
    }
}

TEST(NxdSimHex, FramesCutShortOrOverlongAreRecordedAsBad) {
    Sim s(NxdSimProfile::SolarCharger, 1000ms);
    // A colon in the middle of a line starts a new frame. The piece before it is recorded as bad
    // but gets no error answer, unlike a bad frame that was ended by a newline.
    ASSERT_TRUE(s.peer->write(":7F0E:154\n"));
    EXPECT_EQ(s.peer->nextHex(), ":55941B6"); // only the second frame is answered
    ASSERT_TRUE(s.peer->write(":" + std::string(1000, 'A') + "\n"));
    EXPECT_EQ(s.peer->nextHex(), ":4AAAAFD");
    const auto reqs = s.sim->requests();
    // The overlong line makes one record and one error answer, not several pieces.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].valid);
    EXPECT_EQ(reqs[0].answer, NxdSimAnswer::NoReply);
    EXPECT_TRUE(reqs[1].valid);
    EXPECT_FALSE(reqs[2].valid);
}

TEST(NxdSimHistory, RecordsHaveTheirWireLayout) {
    NxdSimOverallHistory v0;
    v0.version = 0;
    v0.days = 31;
    v0.userYield = 0x01020304;
    const auto overall = nxdSimOverallRecord(v0);
    ASSERT_EQ(overall.size(), 19u); // version 0 has no minimum battery voltage
    // The last byte holds the day count less one: 31 days give 30.
    EXPECT_EQ(overall[18], 30);
    // Four different bytes show both the place of the field, offset 6, and its order, low byte
    // first.
    EXPECT_EQ((std::vector<uint8_t>(overall.begin() + 6, overall.begin() + 10)),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
    NxdSimDayHistory day;
    // Again different bytes throughout, so swapped bytes or a shifted field would show. The day
    // number ends the record at offsets 32 and 33, and the maximum power fills 24 to 27.
    day.dayNumber = 0x0102;
    day.maxPower = 0xA0B0C0D0;
    const auto rec = nxdSimDayRecord(day);
    ASSERT_EQ(rec.size(), 34u);
    EXPECT_EQ(rec[32], 0x02);
    EXPECT_EQ(rec[33], 0x01);
    EXPECT_EQ((std::vector<uint8_t>(rec.begin() + 24, rec.begin() + 28)),
              (std::vector<uint8_t>{0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(NxdSimProfiles, NamesRoundTrip) {
    // A new profile has to be counted here; the loop then checks its name without further change.
    EXPECT_EQ(nxdSimAllProfiles().size(), 5u);
    for (const NxdSimProfile p : nxdSimAllProfiles()) {
        EXPECT_EQ(nxdSimProfileFromName(nxdSimProfileName(p)), p);
    }
    EXPECT_FALSE(nxdSimProfileFromName("Solar").has_value());
}
