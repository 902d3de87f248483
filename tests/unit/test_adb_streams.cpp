// Stream rules of the ADB session (open, Shell, Install) against a scripted
// peer: every sent message and every wait is recorded in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adb/adb.hpp"
#include "scripted_peer.hpp"

using namespace zs;
using namespace zs::adb;
using namespace zs::adb::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRemote = 77;

// Each wait is what is left of its operation's limit: the full limit when nothing else
// took time, a hair less on a slow machine, never more.
::testing::AssertionResult sameWaits(const std::vector<std::chrono::milliseconds>& got,
                                     const std::vector<std::chrono::milliseconds>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " waits, want " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] > want[i] || got[i] <= want[i] - 5s)
            return ::testing::AssertionFailure()
                   << "wait " << i << " is " << got[i].count() << " ms, want " << want[i].count();
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(AdbStreams, OpenTakesIdsInTurnAndSendsServiceWithNul) {
    ScriptedPeer c;
    auto conn = session(c);
    EXPECT_EQ(conn->nextId(), 1u);
    c.incoming = {msg(kOKAY, kRemote, 1), msg(kOKAY, kRemote + 1, 2)};
    auto a = conn->open("shell:getprop ro.product.model");
    auto b = conn->open("shell:true");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (std::pair<std::uint32_t, std::uint32_t>{1, kRemote}));
    EXPECT_EQ(*b, (std::pair<std::uint32_t, std::uint32_t>{2, kRemote + 1}));
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[0].cmd, kOPEN);
    EXPECT_EQ(c.sent[0].arg0, 1u);
    EXPECT_EQ(c.sent[0].arg1, 0u);
    auto want = bytes("shell:getprop ro.product.model");
    want.push_back(0);
    EXPECT_EQ(c.sent[0].data, want);
    EXPECT_EQ(conn->nextId(), 3u);
    EXPECT_TRUE(sameWaits(c.waits, {30s, 30s}));
}

TEST(AdbStreams, OpenRefusalAndDroppedMessages) {
    struct Case {
        const char* what;
        std::vector<Message> script;
        std::string service;
        std::string err;  // empty: opened
    };
    const std::vector<Case> cases = {
        {"CLSE for our id refuses", {msg(kCLSE, 0, 1)}, "shell:ls", "adb: shell refused"},
        {"CLSE with arg1 0 refuses",
         {msg(kCLSE, 9, 0)},
         "exec:cmd package install -r -S 5",
         "adb: exec refused"},
        {"service without colon names itself", {msg(kCLSE, 0, 1)}, "sync", "adb: sync refused"},
        {"other streams and early WRTE dropped",
         {msg(kCLSE, 5, 7), msg(kWRTE, 5, 1, "early"), msg(kOKAY, 5, 9), msg(kCNXN, 1, 1),
          msg(kOKAY, kRemote, 1)},
         "shell:ls",
         ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScriptedPeer c;
        for (auto& m : tc.script) c.incoming.push_back(m);
        auto r = session(c)->open(tc.service);
        if (tc.err.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->second, kRemote);
            EXPECT_EQ(c.sentOf(kOKAY).size(), 0u) << "nothing is acknowledged before the stream is open";
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, tc.err);
        }
    }
}

TEST(AdbStreams, OpenFailures) {
    ScriptedPeer silent;
    auto r = session(silent)->open("shell:ls");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout));

    ScriptedPeer broken;
    broken.failSendAt = 0;
    r = session(broken)->open("shell:ls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "adb: broken pipe");
    EXPECT_TRUE(broken.waits.empty());
}

TEST(AdbStreams, ShellCollectsExactlyAndAnswersClose) {
    ScriptedPeer c;
    const std::string part1 = "  line one\r\n";
    const std::string part2 = std::string("\0binary\xff tail ", 14);
    c.incoming = {msg(kOKAY, kRemote, 1), msg(kWRTE, kRemote, 1, part1), msg(kWRTE, 8, 99, "not ours"),
                  msg(kOKAY, kRemote, 1), msg(kWRTE, kRemote, 1, part2), msg(kCLSE, kRemote, 1)};
    auto out = session(c)->Shell("echo hi");
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.output, part1 + part2);
    // Two acknowledgements (none for the other stream's WRTE), then our CLSE.
    auto okays = c.sentOf(kOKAY);
    ASSERT_EQ(okays.size(), 2u);
    for (auto& o : okays) {
        EXPECT_EQ(o.arg0, 1u);
        EXPECT_EQ(o.arg1, kRemote);
    }
    ASSERT_EQ(c.sent.back().cmd, kCLSE);
    EXPECT_EQ(c.sent.back().arg0, 1u);
    EXPECT_EQ(c.sent.back().arg1, kRemote);
    EXPECT_TRUE(sameWaits({c.waits.front(), c.waits.back()}, {30s, 60s}));
    EXPECT_EQ(c.closes, 0) << "stream operations never close the connection";
}

TEST(AdbStreams, ShellEdgeCases) {
    // Closed without output: empty text, no error, our CLSE answers.
    ScriptedPeer empty;
    empty.incoming = {msg(kOKAY, kRemote, 1), msg(kCLSE, kRemote, 1)};
    auto out = session(empty)->Shell("true");
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(empty.sent.back().cmd, kCLSE);

    // Output so far survives a time-out.
    ScriptedPeer slow;
    slow.incoming = {msg(kOKAY, kRemote, 1), msg(kWRTE, kRemote, 1, "partial")};
    out = session(slow)->Shell("sleep 100");
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->is(ErrorKind::Timeout));
    EXPECT_EQ(out.output, "partial");

    // A failed acknowledgement ends the collection with the write error.
    ScriptedPeer broken;
    broken.failSendAt = 1;  // OPEN is send 0, the first OKAY send 1
    broken.incoming = {msg(kOKAY, kRemote, 1), msg(kWRTE, kRemote, 1, "a"), msg(kWRTE, kRemote, 1, "b")};
    out = session(broken)->Shell("ls");
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text, "adb: broken pipe");
    EXPECT_EQ(out.output, "a");
}

namespace {

// A peer that acknowledges every chunk, and after the last one writes the report and closes.
void installerPeer(ScriptedPeer& c, std::size_t size, const std::string& report = "Success\n") {
    c.incoming.push_back(msg(kOKAY, kRemote, 1));
    auto got = std::make_shared<std::size_t>(0);
    c.onSend = [&c, size, got, report](const ScriptedPeer::Sent& s) {
        if (s.cmd != kWRTE) return;
        *got += s.data.size();
        c.incoming.push_back(msg(kOKAY, kRemote, 1));
        if (*got == size) {
            c.incoming.push_back(msg(kWRTE, kRemote, 1, report));
            c.incoming.push_back(msg(kCLSE, kRemote, 1));
        }
    };
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

TEST(AdbStreams, InstallChunksAndProgress) {
    struct Case {
        std::uint32_t announced;  // the TV's largest payload
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const std::vector<Case> cases = {
        {4096, 4096, {4096}},
        {4096, 4097, {4096, 1}},
        {262144, 262145, {262144, 1}},
        {1, 3 * 4096, {4096, 4096, 4096}},  // taken as 4096: whole chunks of that
        {4096, 10000, {4096, 4096, 1808}},
        {8192, 20000, {8192, 8192, 3616}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE("announced " + std::to_string(tc.announced) + " size " + std::to_string(tc.size));
        ScriptedPeer c;
        auto conn = session(c, tc.announced);
        installerPeer(c, tc.size);
        auto apk = pattern(tc.size);
        std::vector<double> seen;
        auto out = conn->Install(apk, [&](double f) {
            seen.push_back(f);
            c.log.push_back("progress");
        });
        EXPECT_FALSE(out.err) << out.err->text;
        EXPECT_EQ(out.output, "Success\n");

        auto open = c.sentOf(kOPEN);
        ASSERT_EQ(open.size(), 1u);
        auto svc = bytes("exec:cmd package install -r -S " + std::to_string(tc.size));
        svc.push_back(0);
        EXPECT_EQ(open[0].data, svc);

        auto wrtes = c.sentOf(kWRTE);
        ASSERT_EQ(wrtes.size(), tc.chunks.size());
        std::vector<std::uint8_t> joined;
        std::vector<double> want;
        std::size_t end = 0;
        for (std::size_t i = 0; i < wrtes.size(); ++i) {
            EXPECT_EQ(wrtes[i].data.size(), tc.chunks[i]);
            EXPECT_EQ(wrtes[i].arg0, 1u);
            EXPECT_EQ(wrtes[i].arg1, kRemote);
            joined.insert(joined.end(), wrtes[i].data.begin(), wrtes[i].data.end());
            end += tc.chunks[i];
            want.push_back(static_cast<double>(end) / static_cast<double>(tc.size));
        }
        EXPECT_EQ(joined, apk);
        EXPECT_EQ(seen, want);
        EXPECT_EQ(seen.back(), 1.0);

        // One chunk in flight: every WRTE after the first follows an OKAY, and nothing
        // else (the progress report included) comes between the two.
        std::string prev;
        for (auto& line : c.log) {
            if (line.rfind("send WRTE", 0) == 0 && !prev.empty()) {
                EXPECT_EQ(prev, "recv OKAY");
            }
            if (line.rfind("send WRTE", 0) == 0 || line == "recv OKAY" || line == "progress") prev = line;
        }
    }
}

TEST(AdbStreams, InstallWaitsAre60PerChunkThen300) {
    ScriptedPeer c;
    auto conn = session(c);
    installerPeer(c, 2 * 4096);
    auto apk = pattern(2 * 4096);
    auto out = conn->Install(apk);
    EXPECT_FALSE(out.err);
    std::vector<std::chrono::milliseconds> want = {30s, 60s, 60s, 300s, 300s};
    EXPECT_TRUE(sameWaits(c.waits, want));
}

TEST(AdbStreams, InstallEmptyApk) {
    ScriptedPeer c;
    c.incoming = {msg(kOKAY, kRemote, 1), msg(kWRTE, kRemote, 1, "Failure [INSTALL_FAILED_INVALID_APK]\n"),
                  msg(kCLSE, kRemote, 1)};
    int calls = 0;
    auto out = session(c)->Install({}, [&](double) { ++calls; });
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->is(ErrorKind::InstallFailed));
    EXPECT_EQ(out.err->text, "Failure [INSTALL_FAILED_INVALID_APK]");
    EXPECT_EQ(out.output, "Failure [INSTALL_FAILED_INVALID_APK]\n");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(c.sentOf(kWRTE).empty());
    auto svc = bytes("exec:cmd package install -r -S 0");
    svc.push_back(0);
    EXPECT_EQ(c.sent[0].data, svc);
    EXPECT_TRUE(sameWaits(c.waits, {30s, 300s, 300s}));
}

TEST(AdbStreams, InstalledOnlyWhenTheInstallerReportsSuccess) {
    // Install alone decides "installed": a report without "Success" is an error of kind
    // InstallFailed whose text is the installer's words, trimmed.
    struct Case {
        const char* report;
        bool installed;
        std::string words;
    } cases[] = {
        {"Success\n", true, ""},
        {"Performing Streamed Install\nSuccess\n", true, ""},
        {"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n", false,
         "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
        {"  Error: java.lang.SecurityException \n", false, "Error: java.lang.SecurityException"},
        {"", false, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string("report: ") + tc.report);
        ScriptedPeer c;
        installerPeer(c, 2 * 4096, tc.report);
        auto apk = pattern(2 * 4096);
        auto out = session(c)->Install(apk);
        EXPECT_EQ(out.output, tc.report);
        if (tc.installed) {
            EXPECT_FALSE(out.err) << out.err->text;
            continue;
        }
        ASSERT_TRUE(out.err);
        EXPECT_TRUE(out.err->is(ErrorKind::InstallFailed));
        EXPECT_EQ(out.err->text, tc.words);
    }
}

TEST(AdbStreams, InstallOutputBetweenChunksComesFirst) {
    ScriptedPeer c;
    c.incoming = {msg(kOKAY, kRemote, 1)};
    int wrtes = 0;
    c.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd != kWRTE) return;
        if (++wrtes == 1) c.incoming.push_back(msg(kWRTE, kRemote, 1, "early "));
        c.incoming.push_back(msg(kWRTE, 3, 99, "other stream"));
        c.incoming.push_back(msg(kOKAY, kRemote, 1));
        if (wrtes == 2) {
            c.incoming.push_back(msg(kWRTE, kRemote, 1, "Success"));
            c.incoming.push_back(msg(kCLSE, kRemote, 1));
        }
    };
    auto apk = pattern(2 * 4096);  // two chunks
    auto out = session(c)->Install(apk);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.output, "early Success");
    // The early output was acknowledged during the upload.
    ASSERT_GE(c.sent.size(), 3u);
    EXPECT_EQ(c.sent[2].cmd, kOKAY);
}

TEST(AdbStreams, InstallStoppedEarly) {
    ScriptedPeer c;
    c.incoming = {msg(kOKAY, kRemote, 1)};
    int wrtes = 0;
    c.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd != kWRTE) return;
        if (++wrtes < 2) {
            c.incoming.push_back(msg(kOKAY, kRemote, 1));
        } else {
            c.incoming.push_back(
                msg(kWRTE, kRemote, 1, "\n Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE] \n"));
            c.incoming.push_back(msg(kCLSE, kRemote, 1));
        }
    };
    std::vector<double> seen;
    auto apk = pattern(5 * 4096);  // five chunks
    auto out = session(c)->Install(apk, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text, "install stopped: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]");
    EXPECT_EQ(out.output, "\n Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE] \n");
    EXPECT_EQ(c.sentOf(kWRTE).size(), 2u);
    EXPECT_TRUE(c.sentOf(kCLSE).empty()) << "no CLSE answers an early close";
    EXPECT_EQ(seen, std::vector<double>{0.2});
}

TEST(AdbStreams, InstallFailures) {
    // A chunk that cannot be sent.
    ScriptedPeer broken;
    installerPeer(broken, 2 * 4096);
    broken.failSendAt = 2;  // OPEN, first WRTE, second WRTE fails
    auto apk = pattern(2 * 4096);
    auto out = session(broken)->Install(apk);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text, "adb: broken pipe");

    // No acknowledgement: the wait's error, output so far.
    ScriptedPeer silent;
    silent.incoming = {msg(kOKAY, kRemote, 1)};
    silent.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd == kWRTE) silent.incoming.push_back(msg(kWRTE, kRemote, 1, "working"));
    };
    out = session(silent)->Install(apk);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->is(ErrorKind::Timeout));
    EXPECT_EQ(out.output, "working");

    // Refused stream.
    ScriptedPeer refused;
    refused.incoming = {msg(kCLSE, 0, 0)};
    out = session(refused)->Install(apk);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text, "adb: exec refused");
    EXPECT_EQ(out.output, "");
}

TEST(AdbStreams, InstallNeverSucceedsPastAFailure) {
    // Break the connection at every send and every wait of a three-chunk install in
    // turn: each run must end with an error, except the one failure that comes
    // after the installer already reported (our closing CLSE, whose loss is harmless).
    auto apk = pattern(3 * 4096);
    ScriptedPeer clean;
    installerPeer(clean, apk.size());
    ASSERT_FALSE(session(clean)->Install(apk).err);
    const int sends = static_cast<int>(clean.sent.size());
    const int waits = static_cast<int>(clean.waits.size());
    ASSERT_EQ(sends, 6);  // OPEN, 3 WRTE, OKAY for the report, CLSE
    ASSERT_EQ(waits, 6);  // open, 3 chunk OKAYs, report, CLSE

    for (int i = 0; i < sends + waits; ++i) {
        const bool sendFault = i < sends;
        SCOPED_TRACE((sendFault ? "send " : "wait ") + std::to_string(sendFault ? i : i - sends));
        ScriptedPeer c;
        installerPeer(c, apk.size());
        if (sendFault) {
            c.failSendAt = i;
        } else {
            c.failRecvAt = i - sends;
        }
        std::vector<double> seen;
        auto out = session(c)->Install(apk, [&](double f) { seen.push_back(f); });
        if (sendFault && i == sends - 1) {
            EXPECT_FALSE(out.err);
        } else {
            ASSERT_TRUE(out.err);
            EXPECT_TRUE(out.err->text == "adb: broken pipe" ||
                        out.err->text == "adb: connection reset by peer")
                << out.err->text;
        }
        EXPECT_EQ(c.closes, 0);
        // Progress only ever reports chunks that were acknowledged.
        EXPECT_LE(seen.size(), static_cast<std::size_t>(std::count(c.log.begin(), c.log.end(), "recv OKAY")));
    }
}

namespace {

// A TV that keeps the stream busy without ever finishing: every wait is answered after
// `delay` (a trickle) with what `next` makes, up to `count` messages, then with the
// stream's CLSE; a wait shorter than the delay ends as a time-out at its end. Unless
// opened, the first wait gets the stream's OKAY at once.
struct Trickle {
    ScriptedPeer peer;
    std::chrono::milliseconds delay{0};
    int count = 0;
    std::function<Message(int)> next;
    int handed = 0;
    bool opened = false;
    ConnPtr connect() {
        if (!opened) peer.incoming.push_back(msg(kOKAY, kRemote, 1));
        peer.onIdle = [this](std::chrono::milliseconds t) -> Result<Message> {
            if (t < delay) {
                std::this_thread::sleep_for(t);
                return fail(ErrorKind::Timeout, "adb: i/o timeout");
            }
            std::this_thread::sleep_for(delay);
            if (handed < count) return next(handed++);
            return msg(kCLSE, kRemote, 1);
        };
        return session(peer);
    }
};

}  // namespace

TEST(AdbStreams, EachOperationHasALimitInAll) {
    // Every message arrives well within a single wait; the operation as a whole must
    // still end at its limit, with the time-out error and the output so far.
    const StreamLimits quick{300ms, 300ms, 300ms, 300ms};
    struct Case {
        const char* what;
        std::function<Message(int)> next;
        std::function<Output(Conn&)> run;
    };
    const std::vector<Case> cases = {
        {"shell: acknowledgements of nothing", [](int) { return msg(kOKAY, kRemote, 1); },
         [](Conn& c) { return c.Shell("ls"); }},
        {"shell: one byte at a time", [](int) { return msg(kWRTE, kRemote, 1, "x"); },
         [](Conn& c) { return c.Shell("ls"); }},
        {"shell: another stream's messages", [](int) { return msg(kWRTE, 9, 9, "x"); },
         [](Conn& c) { return c.Shell("ls"); }},
        {"install: installer chatter instead of the chunk's OKAY",
         [](int) { return msg(kWRTE, kRemote, 1, "."); },
         [](Conn& c) {
             std::vector<std::uint8_t> apk(10, 1);
             return c.Install(apk);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Trickle c;
        c.delay = 40ms;
        c.count = 60;  // 2.4 s of messages before the CLSE that must not be waited for
        c.next = tc.next;
        auto conn = c.connect();
        conn->limits = quick;
        const auto t0 = std::chrono::steady_clock::now();
        auto out = tc.run(*conn);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(out.err) << "the operation outlasted its limit";
        EXPECT_TRUE(out.err->is(ErrorKind::Timeout)) << out.err->text;
        EXPECT_LT(took, 1500ms);
        EXPECT_LT(c.handed, 60);
    }

    // Opening: a flood of other messages before the OKAY.
    Trickle o;
    o.opened = true;  // no OKAY first
    o.delay = 40ms;
    o.count = 60;
    o.next = [](int) { return msg(kOKAY, 5, 99); };
    auto opening = o.connect();
    opening->limits = quick;
    auto r = opening->open("shell:ls");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().text;

    // The installer's report after the upload: its own limit in all.
    Trickle rep;
    rep.delay = 40ms;
    rep.count = 60;
    rep.next = [](int) { return msg(kWRTE, kRemote, 1, "."); };
    auto reporting = rep.connect();
    reporting->limits = quick;
    auto out = reporting->Install({});
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->is(ErrorKind::Timeout)) << out.err->text;
}

namespace {

// A TV that announces a largest payload of 1 byte and acknowledges every chunk `delay`
// after it came, never missing the chunk limit; once the whole package is in, its
// installer reports success.
struct SlowInstaller {
    ScriptedPeer peer;
    std::chrono::milliseconds delay{0};
    std::size_t size = 0;
    std::size_t received = 0;
    int pending = 0;  // chunks sent and not yet acknowledged
    ConnPtr connect() {
        peer.onSend = [this](const ScriptedPeer::Sent& s) {
            if (s.cmd == kOPEN) peer.incoming.push_back(msg(kOKAY, kRemote, 1));
            if (s.cmd != kWRTE) return;
            received += s.data.size();
            ++pending;
        };
        peer.onIdle = [this](std::chrono::milliseconds t) -> Result<Message> {
            if (pending == 0) return fail(ErrorKind::Timeout, "adb: i/o timeout");  // nothing to acknowledge
            if (t < delay) {
                std::this_thread::sleep_for(t);
                return fail(ErrorKind::Timeout, "adb: i/o timeout");
            }
            std::this_thread::sleep_for(delay);
            --pending;
            if (received == size) {
                peer.incoming.push_back(msg(kWRTE, kRemote, 1, "Success\n"));
                peer.incoming.push_back(msg(kCLSE, kRemote, 1));
            }
            return msg(kOKAY, kRemote, 1);
        };
        return session(peer, 1);
    }
};

}  // namespace

TEST(AdbStreams, AnnouncedPayloadOf1AndSlowAcknowledgementsEndAtTheUploadLimit) {
    // The TV's payload of 1 becomes 4096-byte chunks; each chunk is acknowledged well
    // within its own limit, yet the upload as a whole may take only the base plus one
    // second per uploadMinRate bytes of the package.
    struct Case {
        const char* what;
        std::size_t chunks;
        std::int64_t minRate;  // bytes per second
        bool finishes;
    } cases[] = {
        // 5 chunks, 20 ms each: 0.1 s of 2.6 s allowed.
        {"a small package at a rate above the minimum", 5, 8 * 1024, true},
        // 1000 chunks, 20 ms each: 20 s; allowed 0.1 s + 4096000 B / 16 MiB/s = 0.35 s.
        {"a large package at a rate below the minimum", 1000, 16 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowInstaller tv;
        tv.delay = 20ms;
        tv.size = c.chunks * 4096;
        auto conn = tv.connect();
        EXPECT_EQ(conn->maxPay(), 4096);
        conn->limits = StreamLimits{1s, 1s, 1s, 1s, 100ms, c.minRate};
        const auto apk = pattern(tv.size);
        const auto t0 = std::chrono::steady_clock::now();
        auto out = conn->Install(apk);
        const auto took = std::chrono::steady_clock::now() - t0;
        const auto wrtes = tv.peer.sentOf(kWRTE);
        ASSERT_FALSE(wrtes.empty());
        for (const auto& w : wrtes) ASSERT_EQ(w.data.size(), 4096u);
        if (c.finishes) {
            EXPECT_FALSE(out.err) << out.err->text;
            EXPECT_EQ(out.output, "Success\n");
            EXPECT_EQ(wrtes.size(), c.chunks);
            continue;
        }
        ASSERT_TRUE(out.err) << "the upload outlasted its limit";
        EXPECT_TRUE(out.err->is(ErrorKind::Timeout));
        const std::string acked = std::to_string((wrtes.size() - 1) * 4096);
        EXPECT_EQ(out.err->text, "adb: install too slow: " + acked + " of 4096000 bytes in 1 s");
        EXPECT_LT(took, 1500ms);
        EXPECT_LT(wrtes.size(), 100u);
    }
}

TEST(AdbStreams, OutputIsCapped) {
    struct Case {
        const char* what;
        std::size_t cap;   // 0: the default
        std::size_t size;  // of each WRTE
        int count;
        bool upfront;  // all WRTEs at once, without waiting for our OKAY
        bool fits;
    } cases[] = {
        {"a few KiB of read-out", 0, 3000, 1, false, true},
        {"1 MiB writes without end", 0, 1 << 20, 100, false, false},
        {"16 MiB writes without waiting for OKAY", 0, 16 << 20, 3, true, false},
        {"the field tool's larger cap", kFieldShellOutputMax, 1 << 20, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload(c.size, 'x');
        ScriptedPeer tv;
        tv.incoming = {msg(kOKAY, kRemote, 1)};
        int handed = 0;
        auto hand = [&] {
            if (handed++ < c.count)
                tv.incoming.push_back(msg(kWRTE, kRemote, 1, payload));
            else
                tv.incoming.push_back(msg(kCLSE, kRemote, 1));
        };
        if (c.upfront) {
            for (int i = 0; i <= c.count; ++i) hand();
        } else {
            hand();
            tv.onSend = [&](const ScriptedPeer::Sent& s) {
                if (s.cmd == kOKAY) hand();
            };
        }
        auto conn = session(tv);
        auto out = c.cap ? conn->Shell("cat /dev/zero", c.cap) : conn->Shell("cat /dev/zero");
        const std::size_t cap = c.cap ? c.cap : kShellOutputMax;
        if (c.fits) {
            EXPECT_FALSE(out.err) << out.err->text;
            EXPECT_EQ(out.output.size(), c.size * static_cast<std::size_t>(c.count));
            continue;
        }
        ASSERT_TRUE(out.err) << "output grew to " << out.output.size() << " bytes";
        EXPECT_EQ(out.err->text, "adb: output over " + std::to_string(cap) + " bytes");
        EXPECT_EQ(out.output.size(), cap) << "what fits is kept";
        EXPECT_TRUE(tv.sentOf(kOKAY).empty()) << "what does not fit is not acknowledged";
        ASSERT_FALSE(tv.sent.empty());
        EXPECT_EQ(tv.sent.back().cmd, kCLSE) << "our end of the stream is closed";
    }

    // The installer's output shares one cap, during the upload and after it.
    ScriptedPeer inst;
    inst.incoming = {msg(kOKAY, kRemote, 1)};
    inst.onSend = [&, first = true](const ScriptedPeer::Sent& s) mutable {
        if (s.cmd != kWRTE) return;
        if (first) inst.incoming.push_back(msg(kWRTE, kRemote, 1, std::string(kShellOutputMax / 2 + 1, 'e')));
        inst.incoming.push_back(msg(kOKAY, kRemote, 1));
        if (!first) {
            inst.incoming.push_back(msg(kWRTE, kRemote, 1, std::string(kShellOutputMax / 2 + 1, 'r')));
            inst.incoming.push_back(msg(kCLSE, kRemote, 1));
        }
        first = false;
    };
    auto apk = pattern(2 * 4096);
    auto out = session(inst)->Install(apk);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text, "adb: output over " + std::to_string(kShellOutputMax) + " bytes");
    EXPECT_EQ(out.output.size(), kShellOutputMax);
}

namespace {

// The command of an OPEN's payload ("shell:<command>\0").
std::string commandOf(const ScriptedPeer::Sent& s) {
    std::string text(s.data.begin(), s.data.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text.starts_with("shell:") ? text.substr(6) : text;
}

}  // namespace

TEST(AdbStreams, ShellAllKeepsEachAnswerWithItsCommand) {
    // The TV answers the streams in whatever order it likes: each output lands with its own
    // command, and each error stays with the command it belongs to.
    const std::vector<std::string> cmds = {"a", "b", "refuse", "c", "refuse0", "abort", "big"};
    ScriptedPeer c;
    auto conn = session(c);
    std::vector<std::uint32_t> opened;  // local ids in the order of the OPENs
    std::map<std::string, std::uint32_t> idOf;
    c.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd != kOPEN) return;
        opened.push_back(s.arg0);
        idOf[commandOf(s)] = s.arg0;
        if (opened.size() < cmds.size()) return;
        // Everything answered once every stream is open, last first, the outputs interleaved.
        auto id = [&](const char* k) { return idOf.at(k); };
        auto r = [&](const char* k) { return 100 + id(k); };
        c.incoming = {msg(kOKAY, r("big"), id("big")),
                      msg(kCLSE, 0, id("refuse")),
                      msg(kOKAY, r("c"), id("c")),
                      msg(kWRTE, r("c"), id("c"), "C1 "),
                      msg(kOKAY, r("abort"), id("abort")),
                      msg(kOKAY, r("b"), id("b")),
                      msg(kWRTE, r("b"), id("b"), "B"),
                      msg(kWRTE, r("c"), id("c"), "C2"),
                      msg(kCLSE, 9, 0),  // refuses the oldest stream still opening: "a"
                      msg(kWRTE, r("abort"), id("abort"), "half"),
                      msg(kCLSE, r("c"), id("c")),
                      msg(kWRTE, r("big"), id("big"), std::string(40, 'x')),
                      msg(kOKAY, 500, id("refuse0")),
                      msg(kCLSE, r("b"), id("b")),
                      msg(kWRTE, 7, 4242, "for no stream"),
                      msg(kCLSE, 500, id("refuse0")),
                      msg(kCLSE, r("abort"), id("abort"))};
    };
    auto out = conn->ShellAll(cmds, 32);
    ASSERT_EQ(out.size(), cmds.size());
    ASSERT_EQ(opened.size(), cmds.size());
    for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], i + 1);  // ids in turn
    auto is = [&](std::size_t i, const std::string& text, const std::string& err) {
        SCOPED_TRACE(cmds[i]);
        EXPECT_EQ(out[i].output, text);
        EXPECT_EQ(out[i].err ? out[i].err->text : "", err);
    };
    is(0, "", "adb: shell refused");
    is(1, "B", "");
    is(2, "", "adb: shell refused");
    is(3, "C1 C2", "");
    is(4, "", "");  // opened, then closed without output
    is(5, "half", "");
    is(6, std::string(32, 'x'), "adb: output over 32 bytes");
    // Each WRTE that was kept got its OKAY on its own stream; the TV's CLSEs were answered.
    std::map<std::uint32_t, int> okays, closes;
    for (const auto& s : c.sent) {
        if (s.cmd == kOKAY) ++okays[s.arg0];
        if (s.cmd == kCLSE) ++closes[s.arg0];
    }
    EXPECT_EQ(okays[idOf["c"]], 2);
    EXPECT_EQ(okays[idOf["big"]], 0);
    EXPECT_EQ(okays.count(4242), 0u);
    EXPECT_EQ(closes[idOf["b"]], 1);
    EXPECT_EQ(closes[idOf["big"]], 1);
    EXPECT_EQ(closes.count(idOf["refuse"]), 0u);
    EXPECT_EQ(conn->nextId(), cmds.size() + 1);
}

TEST(AdbStreams, ShellAllKeepsAtMostEightOpen) {
    // A TV that answers each stream only once the next would be one too many: the group still
    // ends, each command with its own output, never more than kMaxStreamsAtOnce open at once.
    std::vector<std::string> cmds;
    for (int i = 0; i < 20; ++i) cmds.push_back("echo " + std::to_string(i));
    ScriptedPeer c;
    auto conn = session(c);
    std::map<std::uint32_t, std::string> live;
    std::size_t most = 0;
    c.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd == kOPEN) live[s.arg0] = commandOf(s).substr(5);
        if (s.cmd == kCLSE) live.erase(s.arg0);
        most = std::max(most, live.size());
    };
    int step = 0;
    c.onIdle = [&](std::chrono::milliseconds) -> Result<Message> {
        if (live.empty()) return fail(ErrorKind::Timeout, "adb: i/o timeout");
        // The newest stream first; its OKAY, its output and its end.
        const auto& [id, text] = *live.rbegin();
        switch (step++ % 3) {
            case 0:
                return msg(kOKAY, 1000 + id, id);
            case 1:
                return msg(kWRTE, 1000 + id, id, text);
            default:
                return msg(kCLSE, 1000 + id, id);
        }
    };
    auto out = conn->ShellAll(cmds);
    EXPECT_EQ(most, kMaxStreamsAtOnce);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_FALSE(out[i].err) << i;
        EXPECT_EQ(out[i].output, std::to_string(i));
    }
}

TEST(AdbStreams, ShellAllEndsEveryCommandByItsOwnLimitOrTheConnections) {
    {
        // A flood of OKAYs and of messages for streams that do not exist stretches nothing:
        // the stream that never ends stops at its limit, the others have ended already.
        ScriptedPeer c;
        auto conn = session(c);
        conn->limits.shell = 300ms;
        c.onSend = [&](const ScriptedPeer::Sent& s) {
            if (s.cmd != kOPEN) return;
            c.incoming.push_back(msg(kOKAY, 50 + s.arg0, s.arg0));
            if (commandOf(s) == "done") {
                c.incoming.push_back(msg(kWRTE, 50 + s.arg0, s.arg0, "ok"));
                c.incoming.push_back(msg(kCLSE, 50 + s.arg0, s.arg0));
            }
        };
        int flood = 0;
        c.onIdle = [&](std::chrono::milliseconds) -> Result<Message> {
            ++flood;
            return flood % 2 ? msg(kOKAY, 51, 1) : msg(kWRTE, 9, 99, "noise");
        };
        const auto t0 = std::chrono::steady_clock::now();
        auto out = conn->ShellAll(std::vector<std::string>{"stuck", "done"});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        ASSERT_TRUE(out[0].err);
        EXPECT_TRUE(out[0].err->is(ErrorKind::Timeout));
        EXPECT_FALSE(out[1].err);
        EXPECT_EQ(out[1].output, "ok");
        EXPECT_GT(flood, 10);
    }
    {
        // The connection breaks in the middle: what ended keeps its output, what was open
        // keeps what it had and gets the failure, what had not been opened gets it too.
        ScriptedPeer c;
        auto conn = session(c);
        std::vector<std::string> cmds;
        for (int i = 0; i < 10; ++i) cmds.push_back("c" + std::to_string(i));
        c.onSend = [&](const ScriptedPeer::Sent& s) {
            if (s.cmd != kOPEN || s.arg0 != 8) return;
            c.incoming = {msg(kOKAY, 201, 1), msg(kWRTE, 201, 1, "one"), msg(kCLSE, 201, 1),
                          msg(kOKAY, 202, 2), msg(kWRTE, 202, 2, "part")};
        };
        c.failRecvAt = 5;
        auto out = conn->ShellAll(cmds);
        EXPECT_FALSE(out[0].err);
        EXPECT_EQ(out[0].output, "one");
        EXPECT_EQ(out[1].output, "part");
        for (std::size_t i = 1; i < cmds.size(); ++i) {
            ASSERT_TRUE(out[i].err) << i;
            EXPECT_EQ(out[i].err->text, "adb: connection reset by peer") << i;
        }
    }
}

TEST(AdbStreams, InstallTakesEachOkayAsLeaveForOneChunk) {
    // Android 14's daemon answers a chunk with several OKAYs; each lets one more chunk go,
    // so chunks leave before the TV answered them, but progress only ever counts chunks
    // written and answered.
    const auto apk = pattern(10 * 4096 + 100);
    ScriptedPeer c;
    auto conn = session(c, 4096);
    c.incoming.push_back(msg(kOKAY, kRemote, 1));
    std::size_t written = 0;
    c.onSend = [&](const ScriptedPeer::Sent& s) {
        if (s.cmd != kWRTE) return;
        written += s.data.size();
        for (int i = 0; i < 4; ++i) c.incoming.push_back(msg(kOKAY, kRemote, 1));
        if (written == apk.size()) {
            c.incoming.push_back(msg(kWRTE, kRemote, 1, "Success\n"));
            c.incoming.push_back(msg(kCLSE, kRemote, 1));
        }
    };
    std::vector<double> seen;
    auto out = conn->Install(apk, [&](double f) {
        EXPECT_LE(f * static_cast<double>(apk.size()), static_cast<double>(written) + 0.5);
        seen.push_back(f);
    });
    EXPECT_FALSE(out.err) << out.err->text;
    EXPECT_EQ(out.output, "Success\n");
    std::vector<std::uint8_t> got;
    for (const auto& s : c.sentOf(kWRTE)) got.insert(got.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(got, apk);
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);

    // A TV that floods OKAYs without end: the package goes out once, whole, and the wait
    // for the report still ends at its limit.
    ScriptedPeer f;
    auto flooded = session(f, 4096);
    flooded->limits.installResult = 200ms;
    f.onIdle = [](std::chrono::milliseconds) -> Result<Message> { return msg(kOKAY, kRemote, 1); };
    const auto t0 = std::chrono::steady_clock::now();
    out = flooded->Install(apk);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->is(ErrorKind::Timeout));
    got.clear();
    for (const auto& s : f.sentOf(kWRTE)) got.insert(got.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(got, apk);
}
