// The whole activation workflow against a scripted TV and a scripted release feed: what
// the TV answers decides the job's steps, its error code and what the TV is asked to do.
// Also: a stop of Activations reaches a wait inside a running activation, and a task that
// throws (memory ran out) ends its job and itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "fake_feed.hpp"
#include "out_of_memory.hpp"
#include "platform/platform.hpp"
#include "provisioning/activate.hpp"
#include "provisioning/package_store.hpp"
#include "scripted_peer.hpp"

using namespace zs;
using namespace zs::provisioning;
using namespace std::chrono_literals;

namespace {

const std::string kIP = "10.0.0.9";

// What the scripted TV answers.
struct Device {
    std::int64_t sdk = 30;
    bool installed = false;
    std::int64_t versionCode = 0;
    std::string installReply = "Success\n";
    bool hangInInstall = false;  // the installer never acknowledges the first chunk
    // Shell streams are answered only once the computer waits, the last opened first (the
    // order a busy TV may finish them in); each answer is logged as "answered | <service>",
    // each such group of answers as "group of <n>".
    bool lastFirst = false;
};

// A TV at the message level, played on a scripted peer: each shell command answers from
// the device's script, the installer takes the package and answers at its end, and a wait
// with nothing to hand out lasts its whole time or until the stop, as a socket's would.
// Every time the TV is asked something, the job's step at that moment is recorded beside it.
class ScriptedTV {
   public:
    // sink, when given, receives every byte of an install.
    ScriptedTV(Device d, Registry& reg, std::vector<std::string>& log, std::stop_token stop,
               std::string* sink = nullptr)
        : d_(std::move(d)), reg_(reg), log_(log), sink_(sink) {
        peer_.onSend = [this](const adb::test::ScriptedPeer::Sent& s) { answer(s); };
        peer_.onIdle = [this,
                        stop = std::move(stop)](std::chrono::milliseconds timeout) -> Result<adb::Message> {
            if (!held_.empty()) {
                log_.push_back("group of " + std::to_string(held_.size()));
                for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
                    log_.push_back("answered | " + it->first);
                    for (auto& m : it->second) peer_.incoming.push_back(std::move(m));
                }
                held_.clear();
                auto m = std::move(peer_.incoming.front());
                peer_.incoming.pop_front();
                return m;
            }
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lk(m);
            cv.wait_for(lk, stop, timeout, [] { return false; });
            if (stop.stop_requested()) return fail(ErrorKind::Stopped, "adb: stopped");
            return fail(ErrorKind::Timeout, "adb: i/o timeout");
        };
    }

    // The session that the dial hands out, made by the handshake with this TV.
    adb::ConnPtr connect() { return adb::test::session(peer_, 4096); }

   private:
    void answer(const adb::test::ScriptedPeer::Sent& s) {
        std::string data(s.data.begin(), s.data.end());
        if (s.cmd == adb::kOPEN) {
            data.pop_back();  // the terminating zero
            const std::uint32_t remote = 100 + s.arg0;
            note(data);
            push(adb::kOKAY, remote, s.arg0);
            if (data.starts_with("exec:cmd package install")) {
                installLeft_ = std::stoll(data.substr(data.rfind(' ') + 1));
                installIds_ = {remote, s.arg0};
                return;
            }
            if (d_.lastFirst) {
                // The OKAY above is taken back: the whole answer waits.
                peer_.incoming.pop_back();
                auto& h = held_.emplace_back(data, std::vector<adb::Message>{});
                h.second.push_back(adb::test::msg(adb::kOKAY, remote, s.arg0));
                if (auto out = reply(data.substr(6)); !out.empty())
                    h.second.push_back(adb::test::msg(adb::kWRTE, remote, s.arg0, out));
                h.second.push_back(adb::test::msg(adb::kCLSE, remote, s.arg0));
                return;
            }
            if (auto out = reply(data.substr(6)); !out.empty()) push(adb::kWRTE, remote, s.arg0, out);
            push(adb::kCLSE, remote, s.arg0);
        } else if (s.cmd == adb::kWRTE && installLeft_ > 0) {
            if (d_.hangInInstall) return;
            installLeft_ -= static_cast<std::int64_t>(s.data.size());
            if (sink_) sink_->append(s.data.begin(), s.data.end());
            push(adb::kOKAY, installIds_.first, installIds_.second);
            if (installLeft_ <= 0) {
                push(adb::kWRTE, installIds_.first, installIds_.second, d_.installReply);
                push(adb::kCLSE, installIds_.first, installIds_.second);
            }
        }
    }

    void push(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, const std::string& data = {}) {
        peer_.incoming.push_back(adb::test::msg(cmd, a0, a1, data));
    }

    void note(const std::string& service) {
        std::string step;
        for (const auto& j : reg_.jobs())
            if (j.IP == kIP) step = j.Step;
        log_.push_back(step + " | " + service);
    }

    std::string reply(const std::string& command) const {
        if (command == "getprop ro.product.model") return "AFTKA\n";
        if (command == "getprop ro.product.manufacturer") return "Amazon\n";
        if (command == "settings get global device_name") return "Room 204\n";
        if (command == "getprop ro.build.version.sdk") return std::to_string(d_.sdk) + "\n";
        if (command.starts_with("dumpsys package"))
            return d_.installed ? "    versionCode=" + std::to_string(d_.versionCode) +
                                      " minSdk=22\n    versionName=3.0\n"
                                : "";
        if (command.starts_with("appops get")) return "SYSTEM_ALERT_WINDOW: allow\n";
        if (command.starts_with("cmd package resolve-activity"))
            return "priority=0 preferredOrder=0\napp.zandolin/.MainActivity\n";
        if (command.starts_with("am start")) return "Starting: Intent { cmp=app.zandolin/.MainActivity }\n";
        return "";
    }

    Device d_;
    Registry& reg_;
    std::vector<std::string>& log_;
    adb::test::ScriptedPeer peer_;
    std::string* sink_;
    std::int64_t installLeft_ = 0;
    std::pair<std::uint32_t, std::uint32_t> installIds_;
    std::vector<std::pair<std::string, std::vector<adb::Message>>> held_;
};

// The feed: its newest build, or the failure it answers with.
class ScriptedRelease final : public ReleaseFeed {
   public:
    ScriptedRelease(Registry& reg, std::vector<std::string>& log) : reg_(reg), log_(log) {}

    Result<Latest> latest(const std::stop_token&, ReadMark) override {
        if (!feedError.empty()) return fail(ErrorKind::Io, feedError);
        return Latest{7, "3.1", "https://feed.test/app.apk?src=app", "00"};
    }
    Result<Package> latestAPK(const Latest&, const Progress& progress, const std::stop_token&) override {
        for (const auto& j : reg_.jobs())
            if (j.IP == kIP) log_.push_back(j.Step + " | feed: package");
        if (!downloadError.empty()) return fail(downloadError);
        if (progress) progress(1.0);
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(apkSize, std::uint8_t{0x5a});
        return Package{bytes, Latest{7, "3.1", "u", "00"}};
    }

    std::string feedError;
    std::string downloadError;
    std::size_t apkSize = 10000;

   private:
    Registry& reg_;
    std::vector<std::string>& log_;
};

class Workflows : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        keyDir_ = std::filesystem::temp_directory_path() / ("zs-workflow-" + std::to_string(::getpid()));
        keys_ = new adb::KeyStore(keyDir_.string());
        ASSERT_TRUE(keys_->LoadKey());
    }
    static void TearDownTestSuite() {
        delete keys_;
        std::filesystem::remove_all(keyDir_);
    }

    // Runs one activation to its end; dialFailure, when set, is what the dial answers;
    // feed, when given, replaces the scripted release.
    Job run(const Device& d, bool infoOnly = false, std::optional<Error> dialFailure = {},
            bool prompt = false, ReleaseFeed* feed = nullptr) {
        Workflow wf{registry, *keys_, feed ? *feed : release,
                    [&](const std::string& ip, const adb::KeyPtr& key, const std::function<void()>& onPrompt,
                        std::chrono::milliseconds, std::stop_token stop) -> Result<adb::ConnPtr> {
                        EXPECT_EQ(ip, kIP);
                        EXPECT_TRUE(key);
                        if (prompt) {
                            onPrompt();
                            log.push_back(registry.jobs().front().Step + " | key offered");
                        }
                        if (dialFailure) return std::unexpected(*dialFailure);
                        return tvs
                            .emplace_back(std::make_unique<ScriptedTV>(d, registry, log, stop, &installed))
                            ->connect();
                    }};
        activate(wf, kIP, infoOnly);
        return registry.jobs().front();
    }

    static inline std::filesystem::path keyDir_;
    static inline adb::KeyStore* keys_ = nullptr;
    Registry registry;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<ScriptedTV>> tvs;  // each outlives the session dialled to it
    std::string installed;                         // every byte the scripted TVs were given to install
    ScriptedRelease release{registry, log};
};

// The log lines that are not read-out commands: what the workflow did, and in which step.
std::vector<std::string> actions(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& l : log) {
        bool readOut = l.find("| shell:getprop") != std::string::npos ||
                       l.find("| shell:settings get") != std::string::npos ||
                       l.find("| shell:dumpsys") != std::string::npos ||
                       l.find("| shell:appops get") != std::string::npos;
        if (!readOut) out.push_back(l);
    }
    return out;
}

}  // namespace

TEST_F(Workflows, DeviceAnswersDecideStepsAndCodes) {
    // After the install two groups go out side by side: the permission with the launcher's
    // look-up (a question that the permission does not change), then, once the permission
    // has taken effect, its keeping and the start.
    const std::vector<std::string> fullInstall = {
        "download | feed: package",
        "install | exec:cmd package install -r -S 10000",
        "permission | shell:appops set app.zandolin SYSTEM_ALERT_WINDOW allow",
        "permission | shell:cmd package resolve-activity --brief -c "
        "android.intent.category.LEANBACK_LAUNCHER "
        "app.zandolin",
        "open | shell:appops write-settings",
        "open | shell:am start -n app.zandolin/.MainActivity",
    };
    const std::vector<std::string> noInstall = {
        "permission | shell:appops set app.zandolin SYSTEM_ALERT_WINDOW allow",
        "permission | shell:cmd package resolve-activity --brief -c "
        "android.intent.category.LEANBACK_LAUNCHER "
        "app.zandolin",
        "open | shell:appops write-settings",
        "open | shell:am start -n app.zandolin/.MainActivity",
    };
    struct Case {
        const char* name;
        Device device;
        std::string feedError, downloadError;
        std::string step, error;
        bool updated;
        std::vector<std::string> actions;
    } cases[] = {
        {"app missing: installed, permitted, started", {30, false, 0}, "", "", "done", "", true, fullInstall},
        {"app older than the feed", {30, true, 6}, "", "", "done", "", true, fullInstall},
        {"app current: no download", {30, true, 7}, "", "", "done", "", false, noInstall},
        {"app newer than the feed", {30, true, 9}, "", "", "done", "", false, noInstall},
        {"API 28: no overlay grant needed",
         {28, true, 7},
         "",
         "",
         "done",
         "",
         false,
         {"permission | shell:cmd package resolve-activity --brief -c "
          "android.intent.category.LEANBACK_LAUNCHER "
          "app.zandolin",
          noInstall[3]}},
        {"Android 5.1 (API 22)", {22, false, 0}, "", "", "error", "ANDROID_TOO_OLD", false, {}},
        {"feed unreachable",
         {30, false, 0},
         "Could not resolve host: feed.test",
         "",
         "error",
         "NO_INTERNET: Could not resolve host: feed.test",
         false,
         {}},
        {"download broken: the error's own text",
         {30, false, 0},
         "",
         "download: checksum mismatch",
         "error",
         "download: checksum mismatch",
         false,
         {"download | feed: package"}},
        {"installer refuses",
         {30, false, 0, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"},
         "",
         "",
         "error",
         "INSTALL_FAILED: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]",
         false,
         {fullInstall[0], fullInstall[1]}},
    };
    for (auto& c : cases) {
        log.clear();
        release.feedError = c.feedError;
        release.downloadError = c.downloadError;
        Job j = run(c.device);
        EXPECT_EQ(j.Step, c.step) << c.name;
        EXPECT_EQ(j.Error, c.error) << c.name;
        EXPECT_EQ(j.Updated, c.updated) << c.name;
        EXPECT_TRUE(j.Done) << c.name;
        ASSERT_TRUE(j.TV) << c.name;
        EXPECT_EQ(j.TV->Name, "Room 204") << c.name;
        EXPECT_EQ(actions(log), c.actions) << c.name;
    }
}

TEST_F(Workflows, SideBySideCommandsKeepTheirOrderOfEffectAndTheirAnswers) {
    // A TV that finishes each group's streams last first: the read-outs still hold what each
    // command answered, and the permission has taken effect (its stream ended) before the
    // start is asked and before it is written to the settings. Each group is one wait.
    Device d{30, true, 6};
    d.lastFirst = true;
    Job j = run(d);
    EXPECT_EQ(j.Step, "done");
    EXPECT_TRUE(j.Updated);
    ASSERT_TRUE(j.TV);
    EXPECT_EQ(j.TV->Name, "Room 204");
    EXPECT_EQ(j.TV->Model, "AFTKA");
    EXPECT_EQ(j.TV->SDK, 30);
    EXPECT_TRUE(j.TV->Overlay);
    auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    const std::string set = "shell:appops set app.zandolin SYSTEM_ALERT_WINDOW allow";
    const auto answeredSet = at("answered | " + set);
    ASSERT_LT(answeredSet, static_cast<std::ptrdiff_t>(log.size()));
    EXPECT_LT(answeredSet, at("open | shell:am start -n app.zandolin/.MainActivity"));
    EXPECT_LT(answeredSet, at("open | shell:appops write-settings"));
    // First read-out: six side by side, then the overlay query; after the install: two groups.
    std::vector<std::string> groups;
    for (const auto& l : log)
        if (l.starts_with("group of ")) groups.push_back(l);
    EXPECT_EQ(groups, (std::vector<std::string>{"group of 6", "group of 1", "group of 8", "group of 3"}));
}

TEST_F(Workflows, ConnectionFailuresAndInformationOnly) {
    Job j = run(Device{}, false, adb::errRefused);
    EXPECT_EQ(j.Error, "REFUSED");
    EXPECT_FALSE(j.TV);

    log.clear();
    j = run(Device{}, false, adb::errUnauthorized, true);
    EXPECT_EQ(j.Error, "UNAUTHORIZED");
    EXPECT_EQ(log, std::vector<std::string>{"prompt | key offered"})
        << "the job shows the prompt while the TV asks";

    log.clear();
    j = run(Device{30, true, 3}, true);
    EXPECT_EQ(j.Step, "info");
    EXPECT_TRUE(j.Done);
    ASSERT_TRUE(j.TV);
    EXPECT_EQ(j.TV->VersionCode, 3);
    EXPECT_TRUE(actions(log).empty()) << "information only reads and changes nothing";
}

TEST_F(Workflows, StopReachesAWaitInsideARunningInstall) {
    std::mutex m;
    std::condition_variable cv;
    bool dialled = false;
    Workflow wf{registry, *keys_, release,
                [&](const std::string&, const adb::KeyPtr&, const std::function<void()>&,
                    std::chrono::milliseconds, std::stop_token stop) -> Result<adb::ConnPtr> {
                    {
                        std::lock_guard lk(m);
                        dialled = true;
                    }
                    cv.notify_all();
                    Device d;
                    d.hangInInstall = true;
                    return tvs.emplace_back(std::make_unique<ScriptedTV>(d, registry, log, stop))->connect();
                }};
    Activations acts(wf);
    ASSERT_EQ(acts.start(kIP, false), Claim::Claimed);
    EXPECT_EQ(acts.start(kIP, false), Claim::Busy) << "a running activation is not started twice";
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return dialled; });
    }
    // Wait for the install step itself: the chunk wait there is 60 s long.
    for (Job j = registry.jobs().front(); j.Step != "install"; j = registry.jobs().front()) {
        ASSERT_FALSE(j.Done) << "ended before the install: " << j.Error;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(acts.anyRunning());
    const auto t0 = std::chrono::steady_clock::now();
    acts.stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 10s) << "the stop must not wait for the chunk deadline";
    Job j = registry.jobs().front();
    EXPECT_TRUE(j.Done);
    EXPECT_EQ(j.Step, "error");
    EXPECT_EQ(j.Error, "INSTALL_FAILED: adb: stopped");
    EXPECT_FALSE(acts.anyRunning());
}

namespace {

// Polls until the registry has no running job; false when that takes longer than 10 s.
bool allEnd(const Registry& r) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (r.anyRunning()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST_F(Workflows, AnActivationThatThrowsEndsItsJobAndTheProcessGoesOn) {
    // The dial throws instead of answering; each time, the task must end its job with an
    // error and end itself without letting the exception out (which would end the test
    // process). Memory that ran out stays out on that task, so the job's last step there
    // may take none.
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::string error;
    } cases[] = {
        {"out of memory", [] { zs::test::runOutOfMemory(); }, "internal error: out of memory"},
        {"another exception", [] { throw std::runtime_error("scripted failure"); },
         "internal error: scripted failure"},
        {"another exception, and memory runs out with it",
         [] {
             std::runtime_error e("scripted failure");
             zs::test::failAfter(0);
             throw e;
         },
         "internal error: out of memory"},
        {"not an exception class", [] { throw 42; }, "internal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry reg;
        int dials = 0;
        Workflow wf{reg, *keys_, release,
                    [&](const std::string&, const adb::KeyPtr&, const std::function<void()>&,
                        std::chrono::milliseconds, std::stop_token) -> Result<adb::ConnPtr> {
                        if (dials++ == 0) c.fault();
                        return std::unexpected(adb::errRefused);
                    }};
        Activations acts(wf);
        ASSERT_EQ(acts.start(kIP, false), Claim::Claimed);
        ASSERT_TRUE(allEnd(reg)) << "the job never ended";
        Job j = reg.jobs().front();
        EXPECT_EQ(j.Step, "error");
        EXPECT_EQ(j.Error, c.error);
        // The activations go on: the same TV starts again and runs to its end.
        ASSERT_EQ(acts.start(kIP, false), Claim::Claimed);
        ASSERT_TRUE(allEnd(reg));
        EXPECT_EQ(reg.jobs().front().Error, "REFUSED");
        acts.stop();  // joins both tasks: neither is left hanging
    }
}

TEST_F(Workflows, AStartThatRunsOutOfMemoryAtAnyPointLeavesNoJobRunning) {
    // Memory runs out on the starting task at its first allocation, then its second, and
    // so on, until a start needs no more than it is given. Each start either fails before
    // it claims the job (nothing changed), or ends the job it claimed: by the task it
    // started, or, when no task could be had, with the out-of-memory text.
    int runs = 0;
    for (long k = 0;; ++k) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(k));
        Registry reg;
        Workflow wf{reg, *keys_, release,
                    [](const std::string&, const adb::KeyPtr&, const std::function<void()>&,
                       std::chrono::milliseconds,
                       std::stop_token) -> Result<adb::ConnPtr> { return std::unexpected(adb::errRefused); }};
        Activations acts(wf);
        bool threw = false;
        zs::test::failAfter(k);
        try {
            acts.start(kIP, false);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool allGiven = zs::test::memoryLeft();
        zs::test::memoryBack();
        ASSERT_TRUE(allEnd(reg)) << "a claimed job never ended";
        for (const Job& j : reg.jobs()) {
            EXPECT_TRUE(j.Error == "REFUSED" || j.Error == "internal error: out of memory") << j.Error;
            runs += j.Error == "REFUSED";
        }
        if (allGiven) {
            EXPECT_FALSE(threw);
            EXPECT_GE(k, 4) << "a start needs memory at several points, and each was tried";
            break;
        }
        ASSERT_LT(k, 1000) << "a start that never gets enough memory";
    }
    EXPECT_GE(runs, 1) << "the last start ran its activation";
}

TEST_F(Workflows, AnActivationAsksForTheDescriptorOnce) {
    // The real package source over a feed that counts its requests: whether the package
    // is fetched ahead, served from the cache, or not needed, one activation reads
    // version.json once, and a package request never reads it again.
    zs::test::Release rel;
    zs::test::FakeFeed* self = nullptr;
    zs::test::FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageSource source(feed.config());
    struct Case {
        const char* what;
        std::int64_t feedCode;  // the build the feed names
        Device device;
        bool updated;
        int packages;  // package requests so far
    } cases[] = {
        {"nothing cached: the fetch ahead reads the descriptor", 300, {30, false, 0}, true, 1},
        {"the package cached", 300, {30, false, 0}, true, 1},
        {"the TV current", 300, {30, true, 300}, false, 1},
        {"a newer build than the cached one", 301, {30, true, 300}, true, 2},
        {"the newer build cached", 301, {30, true, 300}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (rel.code != c.feedCode) {
            rel.code = c.feedCode;
            rel.apk = zs::test::apkBytes(200'000, static_cast<unsigned>(c.feedCode));
        }
        const int before = feed.count("/download/version.json");
        Job j = run(c.device, false, {}, false, &source);
        EXPECT_EQ(j.Step, "done") << j.Error;
        EXPECT_EQ(j.Updated, c.updated);
        EXPECT_EQ(feed.count("/download/version.json") - before, 1);
        EXPECT_EQ(feed.count("/apk"), c.packages);
    }
}

TEST_F(Workflows, WithTheFeedDownTheKeptPackageStandsInForIt) {
    // The real store and package source, over a feed that cannot be reached: a TV that
    // needs the app gets the kept package (the very bytes), a current one is left as it
    // is, both say so in their job; a kept package that no longer matches its SHA-256 is
    // deleted and the TV fails as it would without one.
    const auto dir = keyDir_ / "offline";
    const std::string apk = zs::test::apkBytes(60'000, 9);
    int packageCalls = 0;
    PackageStore store(dir.string());
    PackageSource source(
        SourceCalls{[](const std::stop_token&) -> Result<Latest> {
                        return fail(ErrorKind::Io, "Could not resolve host: feed.test");
                    },
                    [&](const Latest&, const Progress&, const std::stop_token&) -> Result<Package> {
                        ++packageCalls;
                        return fail("no network");
                    }},
        &store);
    auto keep = [&] {
        Package p{std::make_shared<const std::vector<std::uint8_t>>(apk.begin(), apk.end()),
                  Latest{7, "3.1", "https://feed.test/a.apk", zs::test::sha256Hex(apk)}};
        ASSERT_TRUE(store.keep(p, 1'765'670'400'000));
    };
    struct Case {
        const char* what;
        Device device;
        bool kept, damaged;
        std::string error;
        bool installs;
    } cases[] = {
        {"app missing", {30, false, 0}, true, false, "", true},
        {"app older than the kept package", {30, true, 6}, true, false, "", true},
        {"app as new as the kept package", {30, true, 7}, true, false, "", false},
        {"app newer than the kept package", {30, true, 9}, true, false, "", false},
        {"nothing kept",
         {30, false, 0},
         false,
         false,
         "NO_INTERNET: Could not resolve host: feed.test",
         false},
        {"nothing kept, app current",
         {30, true, 7},
         false,
         false,
         "NO_INTERNET: Could not resolve host: feed.test",
         false},
        {"the kept package changed by one byte",
         {30, false, 0},
         true,
         true,
         "NO_INTERNET: Could not resolve host: feed.test",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        if (c.kept) keep();
        if (c.damaged) {
            std::string bad = apk;
            bad[100] = static_cast<char>(bad[100] ^ 0x40);
            ASSERT_TRUE(platform::writeFileAtomicPrivate((dir / kStoredPackageFile).string(), bad));
        }
        log.clear();
        installed.clear();
        Job j = run(c.device, false, {}, false, &source);
        EXPECT_EQ(j.Error, c.error);
        EXPECT_EQ(j.Step, c.error.empty() ? "done" : "error");
        EXPECT_EQ(j.Updated, c.installs);
        EXPECT_EQ(installed, c.installs ? apk : "") << "the TV receives the kept bytes, whole";
        if (c.error.empty()) {
            ASSERT_TRUE(j.Offline);
            EXPECT_EQ(j.Offline->info.VersionName, "3.1");
            EXPECT_EQ(jobJSON(j)["offline"].dump(),
                      R"({"versionName":"3.1","versionCode":7,"fetched":1765670400000})");
            // After every member there was before.
            EXPECT_EQ(std::prev(jobJSON(j).end()).key(), "offline");
        } else {
            EXPECT_FALSE(j.Offline);
            EXPECT_FALSE(jobJSON(j).contains("offline"));
        }
        if (c.damaged) {
            EXPECT_FALSE(std::filesystem::exists(dir / kStoredPackageFile)) << "the damaged copy is deleted";
            EXPECT_FALSE(std::filesystem::exists(dir / kStoredDescriptorFile));
        }
        if (c.kept && !c.damaged) {
            EXPECT_TRUE(std::filesystem::exists(dir / kStoredPackageFile)) << "kept after use";
        }
    }
    EXPECT_EQ(packageCalls, 0) << "with the feed down, nothing is asked of it for the package";
}

namespace {

// What one dial of a TV that keeps being asked does.
enum class Dialled {
    Refused,   // nothing answers on the port (asleep, off): no dialog
    Declined,  // the dialog is shown, and the TV closes the connection
    Allowed,   // the dialog is shown, and its user lets this computer in
    LeftOpen,  // the dialog is shown and stays open until the dial's own time runs out or a stop
};

// A dialer that plays a script, one entry per dial (the last entry repeats), and records
// the time each dial was given for the user's answer and how many dials ran at once.
struct ScriptedDials {
    std::vector<Dialled> script;
    std::vector<std::chrono::milliseconds> keyTimeouts;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    std::atomic<int> dials{0};

    Dialer dialer(std::vector<std::unique_ptr<ScriptedTV>>& tvs, Registry& reg,
                  std::vector<std::string>& log) {
        return [this, &tvs, &reg, &log](
                   const std::string&, const adb::KeyPtr&, const std::function<void()>& prompt,
                   std::chrono::milliseconds keyTimeout, std::stop_token stop) -> Result<adb::ConnPtr> {
            const int n = dials++;
            mostInFlight = std::max(mostInFlight.load(), ++inFlight);
            struct Leave {
                std::atomic<int>& c;
                ~Leave() { --c; }
            } leave{inFlight};
            keyTimeouts.push_back(keyTimeout);
            const Dialled what = script[std::min<std::size_t>(n, script.size() - 1)];
            if (what == Dialled::Refused) return std::unexpected(adb::errRefused);
            prompt();
            if (what == Dialled::Declined) return std::unexpected(adb::errUnauthorized);
            if (what == Dialled::LeftOpen) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lk(m);
                cv.wait_for(lk, stop, keyTimeout, [] { return false; });
                return std::unexpected(adb::errUnauthorized);
            }
            return tvs.emplace_back(std::make_unique<ScriptedTV>(Device{}, reg, log, stop))->connect();
        };
    }
};

}  // namespace

TEST_F(Workflows, KeepAskingDialsAgainAfterAPauseUntilAllowedOrTheBound) {
    using namespace std::chrono;
    const KeepAsking bounds{20ms, 400ms};
    struct Case {
        const char* name;
        std::vector<Dialled> script;
        std::string step, error;
        int dials;  // exactly, or at least when negative
        std::int64_t asked;
        bool tookTheBound;
    } cases[] = {
        {"declined, asleep, then allowed",
         {Dialled::Declined, Dialled::Refused, Dialled::Allowed},
         "done",
         "",
         3,
         2,
         false},
        {"allowed at the first dialog", {Dialled::Allowed}, "done", "", 1, 1, false},
        {"refused before any dialog: no asking to keep",
         {Dialled::Refused, Dialled::Allowed},
         "error",
         "REFUSED",
         1,
         0,
         false},
        {"declined every time", {Dialled::Declined}, "error", "UNAUTHORIZED", -3, -3, true},
        {"one dialog left open to the end", {Dialled::LeftOpen}, "error", "UNAUTHORIZED", 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry reg;
        ScriptedDials dials;
        dials.script = c.script;
        Workflow wf{reg, *keys_, release, dials.dialer(tvs, reg, log), bounds};
        const auto t0 = steady_clock::now();
        activate(wf, kIP, RunOptions{false, true});
        const auto took = steady_clock::now() - t0;
        const Job j = reg.jobs().front();
        EXPECT_EQ(j.Step, c.step);
        EXPECT_EQ(j.Error, c.error);
        if (c.dials >= 0) {
            EXPECT_EQ(dials.dials, c.dials);
        } else {
            EXPECT_GE(dials.dials, -c.dials);
        }
        if (c.asked >= 0) {
            EXPECT_EQ(j.Asked, c.asked);
        } else {
            EXPECT_GE(j.Asked, -c.asked);
        }
        EXPECT_EQ(dials.mostInFlight, 1) << "one dial, and so one dialog, at a time";
        EXPECT_EQ(dials.keyTimeouts.front(), bounds.limit);
        for (std::size_t i = 1; i < dials.keyTimeouts.size(); ++i)
            EXPECT_LE(dials.keyTimeouts[i], bounds.limit - bounds.pause) << "later dials get what is left";
        if (c.tookTheBound) {
            EXPECT_GE(took, bounds.limit);
        }
        EXPECT_LT(took, bounds.limit + 5s);
    }
}

TEST_F(Workflows, StoppingOneTVEndsItStoppedWhereverItWaitsAndTheStopOfAllDoesNot) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        std::vector<Dialled> script;
        bool one;  // stopOne, or the stop of all
        std::string error;
    } cases[] = {
        {"stopped at an open dialog", {Dialled::LeftOpen}, true, "STOPPED"},
        {"stopped in the pause after a decline", {Dialled::Declined}, true, "STOPPED"},
        {"the stop of all at an open dialog: as before", {Dialled::LeftOpen}, false, "UNAUTHORIZED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry reg;
        ScriptedDials dials;
        dials.script = c.script;
        // A long pause and bound: only the stop can end these runs in time.
        Workflow wf{reg, *keys_, release, dials.dialer(tvs, reg, log), KeepAsking{60s, 120s}};
        Activations acts(wf);
        ASSERT_EQ(acts.start(kIP, false, true), Claim::Claimed);
        const auto until = steady_clock::now() + 10s;
        while (reg.jobs().front().Step != "prompt" ||
               dials.inFlight.load() != (c.script[0] == Dialled::LeftOpen)) {
            ASSERT_LT(steady_clock::now(), until) << "never reached the prompt";
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(acts.stopOne("10.9.9.9")) << "another TV has nothing to stop";
        const auto t0 = steady_clock::now();
        if (c.one) {
            EXPECT_TRUE(acts.stopOne(kIP));
        } else {
            acts.requestStop();
        }
        ASSERT_TRUE(allEnd(reg));
        EXPECT_LT(steady_clock::now() - t0, 5s);
        EXPECT_EQ(reg.jobs().front().Error, c.error);
        EXPECT_EQ(dials.dials, 1);
        acts.stop();
        EXPECT_FALSE(acts.stopOne(kIP)) << "nothing runs any more";
    }
}

namespace {

// A TV on a loopback port that shows its dialog on every connection and then misbehaves in
// one way while the dialog is open. Each connection is served to its end before the next is
// accepted, and the peer counts what it saw: connections, dialogs, the most open at once,
// the most messages the computer sent on one connection, and when each connection came.
class MisbehavingTV {
   public:
    enum class Fault {
        FloodTokens,     // AUTH tokens as fast as the socket takes them
        FloodJunk,       // small messages of no known command, without end
        HugeHeader,      // a header announcing more payload than any message may carry
        Trickle,         // a token message one byte at a time, again and again
        ResetThenAllow,  // resets the first connection, lets the second in
    };

    explicit MisbehavingTV(Fault f)
        : fault_(f), acc_(ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        port_ = std::to_string(acc_.local_endpoint().port());
        thread_ = std::thread([this] { serve(); });
    }
    ~MisbehavingTV() {
        done_ = true;
        // Wakes the accept with one last connection, which the peer recognises by done_.
        boost::system::error_code ec;
        boost::asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(acc_.local_endpoint(), ec);
        thread_.join();
    }

    const std::string& port() const { return port_; }
    int connections() const { return connections_; }
    int dialogs() const { return dialogs_; }
    int mostOpen() const { return mostOpen_; }
    int mostFromHost() const { return mostFromHost_; }
    std::vector<std::chrono::steady_clock::time_point> arrivals() const {
        std::lock_guard lk(mu_);
        return arrivals_;
    }
    std::chrono::steady_clock::time_point resetAt() const {
        std::lock_guard lk(mu_);
        return resetAt_;
    }

   private:
    using tcp = boost::asio::ip::tcp;

    static std::vector<std::uint8_t> message(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1,
                                             std::span<const std::uint8_t> data) {
        auto h = adb::encodeHeader(cmd, a0, a1, data);
        std::vector<std::uint8_t> out(h.begin(), h.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    static std::vector<std::uint8_t> token() {
        static constexpr std::uint8_t t[20] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                               10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
        return message(adb::kAUTH, 1, 0, t);
    }
    // One message from the computer; false when the connection ended.
    static bool readMessage(tcp::socket& s) {
        std::array<std::uint8_t, 24> h{};
        boost::system::error_code ec;
        boost::asio::read(s, boost::asio::buffer(h), ec);
        if (ec) return false;
        const std::uint32_t len = static_cast<std::uint32_t>(h[12]) | static_cast<std::uint32_t>(h[13]) << 8 |
                                  static_cast<std::uint32_t>(h[14]) << 16 |
                                  static_cast<std::uint32_t>(h[15]) << 24;
        std::vector<std::uint8_t> body(len);
        boost::asio::read(s, boost::asio::buffer(body), ec);
        return !ec;
    }
    static bool write(tcp::socket& s, std::span<const std::uint8_t> b) {
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(b.data(), b.size()), ec);
        return !ec;
    }

    void serve() {
        for (;;) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acc_.accept(s, ec);
            if (ec || done_) return;
            {
                std::lock_guard lk(mu_);
                arrivals_.push_back(std::chrono::steady_clock::now());
            }
            ++connections_;
            ++open_;
            mostOpen_ = std::max(mostOpen_.load(), open_.load());
            one(s);
            s.close(ec);
            --open_;
        }
    }

    void one(tcp::socket& s) {
        const bool allow = fault_ == Fault::ResetThenAllow && connections_ > 1;
        int fromHost = 0;
        // CNXN, then the signature of the first token, then the key of the second: the dialog.
        if (!readMessage(s)) return;
        ++fromHost;
        if (allow) {
            static constexpr std::uint8_t banner[] = {'d', 'e', 'v', 'i', 'c', 'e', ':', ':', 0};
            write(s, message(adb::kCNXN, 0x01000000, 4096, banner));
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!write(s, token()) || !readMessage(s)) return;
            ++fromHost;
        }
        ++dialogs_;
        boost::system::error_code ec;
        s.non_blocking(false, ec);
        switch (fault_) {
            case Fault::FloodTokens:
            case Fault::FloodJunk: {
                const auto one = fault_ == Fault::FloodTokens ? token()
                                                              : message(0x4B4E554A, 0xFFFFFFFF, 0xFFFFFFFF,
                                                                        std::vector<std::uint8_t>(40, 0xEE));
                // Bounded, and far beyond the computer's limit: it must stop reading first.
                for (int i = 0; i < 100'000 && write(s, one); ++i) {
                }
                break;
            }
            case Fault::HugeHeader: {
                static constexpr std::uint8_t some[64] = {};
                auto h = adb::encodeHeader(adb::kAUTH, 1, 0, some);
                h[12] = h[13] = h[14] = h[15] = 0xFF;
                if (write(s, h)) write(s, some);
                break;
            }
            case Fault::Trickle: {
                const auto t = token();
                // One byte every 20 ms until the computer hangs up (or far past any bound here).
                for (int i = 0; i < 2000 && !done_; ++i) {
                    if (!write(s, std::span(&t[i % t.size()], 1))) break;
                    std::this_thread::sleep_for(20ms);
                    std::uint8_t probe = 0;
                    s.non_blocking(true, ec);
                    s.read_some(boost::asio::buffer(&probe, 1), ec);
                    s.non_blocking(false, ec);
                    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) break;
                }
                break;
            }
            case Fault::ResetThenAllow: {
                // A close with linger 0 sends a reset, as a TV whose daemon restarts does.
                s.set_option(tcp::socket::linger(true, 0), ec);
                {
                    std::lock_guard lk(mu_);
                    resetAt_ = std::chrono::steady_clock::now();
                }
                break;
            }
        }
        // What the computer sent while the fault ran: drain it to its close, counting.
        if (fault_ != Fault::ResetThenAllow) {
            s.non_blocking(false, ec);
            while (readMessage(s)) ++fromHost;
        }
        mostFromHost_ = std::max(mostFromHost_.load(), fromHost);
    }

    Fault fault_;
    boost::asio::io_context ioc_;
    tcp::acceptor acc_;
    std::string port_;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0}, dialogs_{0}, open_{0}, mostOpen_{0}, mostFromHost_{0};
    mutable std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::chrono::steady_clock::time_point resetAt_{};
    std::thread thread_;
};

}  // namespace

// What a TV sends while its dialog is held open cannot outlast the kept wait's bounds: a
// flood ends that dial at the handshake's message cap, junk ends it at the frame check, a
// trickle keeps one dial to the bound and no further, and a reset is followed by the next
// dial after the pause. The computer never answers what the TV sends during the wait, so it
// sends at most three messages per connection, and it never holds two connections at once.
TEST_F(Workflows, KeptWaitHoldsItsBoundsAgainstAFloodingTricklingOrResettingTV) {
    using namespace std::chrono;
    using Fault = MisbehavingTV::Fault;
    const KeepAsking bounds{150ms, 1500ms};
    struct Case {
        const char* name;
        Fault fault;
        bool allowed;  // the run got in (else UNAUTHORIZED at the bound)
        int minDials;  // connections the TV saw, at least
        bool oneDial;  // exactly one: the dial itself lasted to the bound
    } cases[] = {
        {"tokens without end", Fault::FloodTokens, false, 2, false},
        {"junk messages without end", Fault::FloodJunk, false, 2, false},
        {"a header past the payload limit", Fault::HugeHeader, false, 2, false},
        {"bytes one at a time", Fault::Trickle, false, 1, true},
        {"a reset, then the TV lets us in", Fault::ResetThenAllow, true, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry reg;
        MisbehavingTV tv(c.fault);
        Workflow wf{reg, *keys_, release, tcpDialer(tv.port()), bounds};
        const auto t0 = steady_clock::now();
        auto conn = connect(wf, "127.0.0.1", {}, true);
        const auto took = steady_clock::now() - t0;
        EXPECT_EQ(conn.has_value(), c.allowed) << (conn ? "" : conn.error().text);
        if (!c.allowed && !conn) {
            EXPECT_TRUE(conn.error().is(ErrorKind::Unauthorized)) << conn.error().text;
        }
        EXPECT_LT(took, bounds.limit + 3s) << "no wait beyond the bound";
        if (!c.allowed) {
            EXPECT_GE(took, bounds.limit - 50ms) << "kept asking to the bound";
        }
        if (conn) (*conn)->Close();
        const int dials = tv.connections();
        EXPECT_GE(dials, c.minDials);
        if (c.oneDial) {
            EXPECT_EQ(dials, 1);
        }
        EXPECT_EQ(tv.mostOpen(), 1) << "one connection, and so one dialog, at a time";
        EXPECT_LE(tv.mostFromHost(), 3) << "CNXN, the signature and the key; nothing answers the fault";
        if (c.fault == Fault::ResetThenAllow) {
            const auto arrivals = tv.arrivals();
            ASSERT_EQ(arrivals.size(), 2u);
            EXPECT_GE(arrivals[1] - tv.resetAt(), bounds.pause - 20ms) << "the next dial waits out the pause";
            EXPECT_EQ(tv.dialogs(), 1);
        } else {
            EXPECT_EQ(tv.dialogs(), dials);
        }
    }
}
