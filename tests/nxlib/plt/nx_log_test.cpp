/*
 * Drives the log through its printf-like calls and compares the exact text that comes out. The
 * fixture resets the log, sends its output into one string and freezes the clock, so expected
 * lines can carry a fixed stamp. configure sets the threshold, the number of lines kept back and
 * the number let through after a trigger. The tests then cover the filter, the dump of kept lines
 * before an error, the window after it and the log file.
 */
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string captured;
void captureSink(const char* text, size_t len) {
    captured.append(text, len);
}

int64_t fakeUs = 0;
int64_t fakeClock() {
    return fakeUs;
}

// Each test starts with the log of a fresh process, writing into `captured`, with the clock
// standing at 12.345 s.
class NxLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nxLogReset();
        nxLogSetSink(captureSink);
        captured.clear();
        // Time is set to zero while the source stands at 1,000,000 us, and the source then moves
        // on by 12,345,000 us, so the stamp shows elapsed time and not the source's own value.
        fakeUs = 1'000'000;
        nxTimeSetClockSource(fakeClock);
        nxTimeInit();
        nxTimeSetNow(0, 0);
        fakeUs += 12'345'000;
    }
    void TearDown() override {
        nxLogReset();
        nxTimeSetClockSource(nullptr);
    }
    // What the option parser does after the last option.
    static void configure(int verbosity, int before, int after) {
        nxLogSetLevel(verbosity);
        nxLogSetBacklog(before);
        nxLogSetAfter(after);
    }
    static std::string lines(std::initializer_list<const char*> list) {
        std::string s;
        for (const char* l : list)
            s += std::string(l) + "\n";
        return s;
    }
};

TEST_F(NxLogTest, LineFormat) {
    nxLogError("init", "cannot open '%s'", "/dev/ttyS3");
    EXPECT_EQ(captured, "012.345 ERR.init: cannot open '/dev/ttyS3'\n");
    captured.clear();
    // Taking off the 12,345,000 us added in SetUp leaves exactly 1003.5 s elapsed, printed as
    // 003.500.
    fakeUs += 1003'500'000 - 12'345'000; // 1003.5 s: the 1000 s units are dropped
    nxLogError("task", "x");
    EXPECT_EQ(captured, "003.500 ERR.task: x\n");
    captured.clear();
    nxLogSetStyle(NxLogStyle::Untimed);
    nxLogError("task", "x");
    EXPECT_EQ(captured, "ERR.task: x\n");
}

TEST_F(NxLogTest, LevelsFilter) {
    struct Row {
        int verbosity;
        const char* out;
    } rows[] = {
        {0, ""},
        {1, "012.345 ERR.m: e\n"},
        {2, "012.345 ERR.m: e\n012.345 WRN.m: w\n"},
        {3, "012.345 ERR.m: e\n012.345 WRN.m: w\n012.345 INF.m: i\n"},
        {200, "012.345 ERR.m: e\n012.345 WRN.m: w\n012.345 INF.m: i\n"},
        {256 + 1, "012.345 ERR.m: e\n"}, // only the low 8 bits count
    };
    for (const Row& r : rows) {
        captured.clear();
        // With no backlog a line under the threshold is dropped, not kept for later. In the last
        // row 257 & 0xFF is 1, so only errors pass.
        configure(r.verbosity, 0, 0);
        nxLogError("m", "e");
        nxLogWarning("m", "w");
        nxLogInfo("m", "i");
        EXPECT_EQ(captured, r.out) << r.verbosity;
    }
}

TEST_F(NxLogTest, BacklogDumpedBeforeError) {
    // Three slots for ten lines: 0 to 6 are overwritten, and the dump gives 7, 8 and 9, oldest
    // first, ahead of the error.
    configure(1, 3, 0);
    for (int i = 0; i < 10; ++i)
        nxLogInfo("m", "info %d", i);
    EXPECT_EQ(captured, "");
    nxLogError("m", "boom");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: info 7", "012.345 INF.m: info 8",
                                   "012.345 INF.m: info 9", "012.345 ERR.m: boom"}));
    captured.clear();
    // The dump emptied the backlog, so the next one holds only what was logged since, not info 7
    // to 9 again.
    nxLogInfo("m", "kept again");
    EXPECT_EQ(captured, "");
    nxLogError("m", "second");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: kept again", "012.345 ERR.m: second"}));
}

TEST_F(NxLogTest, BacklogNotWrappedStartsAtFirstSlot) {
    // Two lines in five slots: the dump must not print the three slots that were never filled.
    configure(1, 5, 0);
    nxLogInfo("m", "a");
    nxLogWarning("m", "b"); // without -v a warning is kept like an info line
    nxLogError("m", "c");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: a", "012.345 WRN.m: b", "012.345 ERR.m: c"}));
}

TEST_F(NxLogTest, LogAfterWindow) {
    // The window of 2 lets after 1 and after 2 through; after 3 falls outside it and is kept,
    // which is why the next dump shows it.
    configure(1, 3, 2);
    nxLogInfo("m", "before");
    nxLogError("m", "boom");
    nxLogInfo("m", "after 1");
    nxLogInfo("m", "after 2");
    nxLogInfo("m", "after 3");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: before", "012.345 ERR.m: boom",
                                   "012.345 INF.m: after 1", "012.345 INF.m: after 2"}));
    captured.clear();
    // A trigger inside an open window dumps nothing and restarts the window.
    nxLogError("m", "again");
    // w1 uses up one of the two lines, then third sets the count back to two. Without that restart
    // w3 would be missing.
    nxLogInfo("m", "w1");
    nxLogError("m", "third");
    nxLogInfo("m", "w2");
    nxLogInfo("m", "w3");
    nxLogInfo("m", "hidden");
    EXPECT_EQ(captured,
              "\n-------- dumping backlog -------\n" +
                  lines({"012.345 INF.m: after 3", "012.345 ERR.m: again", "012.345 INF.m: w1",
                         "012.345 ERR.m: third", "012.345 INF.m: w2", "012.345 INF.m: w3"}));
}

TEST_F(NxLogTest, WarningTriggersOnlyWithVerbose) {
    // At verbosity 2 a warning is printed, and a printed warning triggers the dump just as an
    // error does.
    configure(2, 3, 0);
    nxLogInfo("m", "i");
    nxLogWarning("m", "w");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: i", "012.345 WRN.m: w"}));
}

TEST_F(NxLogTest, LogAfterAloneChangesNothing) {
    // The window depends on the backlog: with none kept, the 5 has no effect and the line after
    // the error stays hidden.
    configure(1, 0, 5);
    nxLogInfo("m", "hidden");
    nxLogError("m", "e");
    nxLogInfo("m", "hidden too");
    EXPECT_EQ(captured, "012.345 ERR.m: e\n");
}

// Switching the backlog off again restores plain filtering: a warning then is an ordinary line
// and must not open a window after which nothing would be printed any more.
TEST_F(NxLogTest, BacklogSwitchedOffFiltersPlainlyAgain) {
    configure(3, 3, 0);
    nxLogSetBacklog(0);
    nxLogWarning("m", "w");
    nxLogInfo("m", "i");
    nxLogError("m", "e");
    nxLogInfo("m", "i2");
    EXPECT_EQ(captured, lines({"012.345 WRN.m: w", "012.345 INF.m: i", "012.345 ERR.m: e",
                               "012.345 INF.m: i2"}));
}

TEST_F(NxLogTest, ErrorFormForWrappersDoesNotDump) {
    configure(1, 3, 0);
    nxLogInfo("m", "kept");
    // nxLogErrorV takes a va_list, so it needs a variadic caller. Its line goes into the backlog
    // and appears only when nxLogError dumps.
    auto wrapper = [](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        nxLogErrorV("w", fmt, args);
        va_end(args);
    };
    wrapper("%d", 1);
    EXPECT_EQ(captured, "");
    nxLogError("m", "e");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n" +
                            lines({"012.345 INF.m: kept", "012.345 ERR.w: 1", "012.345 ERR.m: e"}));
}

TEST_F(NxLogTest, LongMessagePrintedWhole) {
    // The bar after the 5000 characters shows that the end of the message was not cut off.
    const std::string text(5000, 'q');
    nxLogError("m", "%s|", text.c_str());
    EXPECT_EQ(captured, "012.345 ERR.m: " + text + "|\n");
}

TEST_F(NxLogTest, LogFileTakesLinesButNotDumps) {
    char path[] = "/tmp/nxlogXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    nxLogSetFile(path);
    configure(1, 2, 0);
    nxLogInfo("m", "i");
    nxLogError("m", "e");
    // The file is read while the log is still set to it, so the line must have been written out by
    // the time nxLogError returns.
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    // With a file set, the error line goes there and no longer to the sink, which gets the dump
    // alone.
    EXPECT_EQ(file.str(), "012.345 ERR.m: e\n");
    EXPECT_EQ(captured, "\n-------- dumping backlog -------\n012.345 INF.m: i\n");
    unlink(path);
}

} // namespace
