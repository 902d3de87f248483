// Release feed and package cache against a scripted in-process HTTP server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fake_feed.hpp"
#include "out_of_memory.hpp"
#include "provisioning/feed.hpp"

using namespace zs::provisioning;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using zs::test::apkBytes;
using zs::test::FakeFeed;
using zs::test::Release;
using zs::test::reply;
using zs::test::sha256Hex;

std::string asText(const Bytes& b) { return std::string(b->begin(), b->end()); }

// What an activation asks of the source: the newest descriptor, then its package.
zs::Result<Package> newest(PackageSource& source, const Progress& progress = {}) {
    auto l = source.latest({}, kOwnRead);
    if (!l) return std::unexpected(l.error());
    return source.latestAPK(*l, progress, {});
}

}  // namespace

TEST(ProvFeed, DescriptorDecoding) {
    struct Case {
        std::string body;
        bool ok;
        std::string err;  // exact text when it is ours; empty: any text
        Latest want;
    } cases[] = {
        {R"({"versionCode":300,"versionName":"3.0","url":"https://x/a.apk","sha256":"AB"})",
         true,
         "",
         {300, "3.0", "https://x/a.apk", "AB"}},
        {R"({"VERSIONCODE":7,"VersionName":"n","URL":"u","Sha256":"s","extra":[1,2]})",
         true,
         "",
         {7, "n", "u", "s"}},
        {R"({"url":"u","sha256":"s"})", true, "", {0, "", "u", "s"}},
        {R"({"url":"first","URL":"second","sha256":"s"})", true, "", {0, "", "second", "s"}},
        {R"({"url":"u","sha256":"s","versionCode":null} trailing junk {)", true, "", {0, "", "u", "s"}},
        {R"({"versionCode":-5,"url":"u","sha256":"s"})", true, "", {-5, "", "u", "s"}},
        {"null", false, "version.json without url / sha256", {}},
        {R"({"url":"","sha256":"s"})", false, "version.json without url / sha256", {}},
        {R"({"url":"u"})", false, "version.json without url / sha256", {}},
        {R"({"url":"u","sha256":""})", false, "version.json without url / sha256", {}},
        {"", false, "", {}},
        {"<html>503</html>", false, "", {}},
        {R"([{"url":"u","sha256":"s"}])", false, "", {}},
        {R"({"versionCode":"300","url":"u","sha256":"s"})", false, "", {}},
        {R"({"versionCode":3.5,"url":"u","sha256":"s"})", false, "", {}},
        {R"({"versionCode":18446744073709551615,"url":"u","sha256":"s"})", false, "", {}},
        {R"({"url":5,"sha256":"s"})", false, "", {}},
        {R"({"url":"u","sha256":"s")", false, "", {}},
    };
    for (auto& c : cases) {
        auto r = parseLatest(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body << " -> " << (r ? "ok" : r.error().text);
        if (!c.ok) {
            EXPECT_FALSE(r.error().text.empty()) << c.body;
            if (!c.err.empty()) {
                EXPECT_EQ(r.error().text, c.err) << c.body;
            }
            continue;
        }
        EXPECT_EQ(r->VersionCode, c.want.VersionCode) << c.body;
        EXPECT_EQ(r->VersionName, c.want.VersionName) << c.body;
        EXPECT_EQ(r->URL, c.want.URL) << c.body;
        EXPECT_EQ(r->SHA256, c.want.SHA256) << c.body;
    }
}

TEST(ProvFeed, DownloadAddressReplacesTheFirstSrcAppOnly) {
    EXPECT_EQ(downloadAddress("https://h/a.apk?src=app"), "https://h/a.apk?src=setup");
    EXPECT_EQ(downloadAddress("https://h/a.apk?src=app&b=src=app"), "https://h/a.apk?src=setup&b=src=app");
    EXPECT_EQ(downloadAddress("https://h/a.apk?src=apps"), "https://h/a.apk?src=setups");
    EXPECT_EQ(downloadAddress("https://h/a.apk"), "https://h/a.apk");
}

TEST(ProvFeed, LatestInfoIgnoresStatusFollowsRedirectsAndReportsTransportErrors) {
    FakeFeed feed([](const std::string& target) {
        if (target == "/download/version.json") return reply(302, "", true, "Location: /moved\r\n");
        if (target == "/moved") return reply(404, R"({"versionCode":12,"url":"u","sha256":"s"})");
        return reply(500, "");
    });
    auto l = latestInfo(feed.config());
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_EQ(l->VersionCode, 12);
    EXPECT_EQ(feed.targets(), (std::vector<std::string>{"/download/version.json", "/moved"}));

    // Nothing listens: the client's own error text, and no crash.
    FeedConfig closed;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed.versionURL =
            "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/download/version.json";
    }
    auto down = latestInfo(closed);
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().text.empty());

    // Only HTTP and HTTPS are ever fetched, also when a redirect points elsewhere.
    FakeFeed sneaky(
        [](const std::string&) { return reply(302, "", true, "Location: file:///etc/passwd\r\n"); });
    EXPECT_FALSE(latestInfo(sneaky.config()));
}

TEST(ProvFeed, DownloadVerifiesCachesByDigestAndReportsProgress) {
    Release rel;
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageSource cache(feed.config());

    // The download reports every piece it takes.
    std::vector<double> progress;
    auto descriptor = latestInfo(feed.config());
    ASSERT_TRUE(descriptor) << descriptor.error().text;
    auto direct = downloadPackage(feed.config(), *descriptor, [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(asText(direct->bytes), rel.apk);
    EXPECT_EQ(feed.count("/apk?src=setup&from=src=app"), 1) << "first src=app only";
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.size(), rel.apk.size() / 65536);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);

    // Through the source, whose caller follows the fetch task's latest fraction: rising, to the end.
    progress.clear();
    auto p = newest(cache, [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(asText(p->bytes), rel.apk);
    EXPECT_EQ(p->info.VersionCode, 300);
    EXPECT_EQ(feed.count("/apk?src=setup&from=src=app"), 2);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);

    // The same descriptor: no package request, no progress, the same bytes.
    progress.clear();
    auto again = newest(cache, [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, p->bytes);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(feed.count("/apk"), 2);
    EXPECT_EQ(feed.count("/download/version.json"), 3) << "the descriptor is fetched every time";

    // The same version code naming other bytes (another digest): the cache is keyed by
    // the digest too, so the package is fetched again and checked against the new one.
    rel.apk = apkBytes(1000, 2);
    auto rebuilt = newest(cache);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text;
    EXPECT_EQ(asText(rebuilt->bytes), rel.apk);
    EXPECT_EQ(feed.count("/apk"), 3);

    // A new version with the digest written in capitals replaces the cache.
    rel.code = 301;
    rel.digest = sha256Hex(rel.apk, true);
    auto newer = newest(cache);
    ASSERT_TRUE(newer) << newer.error().text;
    EXPECT_EQ(asText(newer->bytes), rel.apk);
    EXPECT_EQ(newer->info.VersionCode, 301);
}

TEST(ProvFeed, FailedDownloadsNameTheirCauseAndLeaveTheCacheAlone) {
    Release rel;
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageSource cache(feed.config());
    const std::string v300 = rel.apk;
    ASSERT_TRUE(newest(cache));

    struct Case {
        const char* name;
        std::function<void(Release&)> set;
        std::string err;  // empty: the client's own text
    } cases[] = {
        {"mismatch", [](Release& r) { r.digest = std::string(64, '0'); }, "download: checksum mismatch"},
        {"digest with blank", [](Release& r) { r.digest = " " + sha256Hex(r.apk); },
         "download: checksum mismatch"},
        {"404", [](Release& r) { r.packageStatus = 404; }, "download: HTTP 404"},
        {"403", [](Release& r) { r.packageStatus = 403; }, "download: HTTP 403"},
        {"204", [](Release& r) { r.packageStatus = 204; }, "download: HTTP 204"},
        {"broken", [](Release& r) { r.breakAfter = 70'000; }, ""},
    };
    for (auto& c : cases) {
        rel = Release{};
        rel.code = 400;
        rel.apk = apkBytes(200'000, 4);
        c.set(rel);
        std::vector<double> progress;
        auto r = newest(cache, [&](double f) { progress.push_back(f); });
        ASSERT_FALSE(r) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(r.error().text, c.err) << c.name;
        } else {
            EXPECT_FALSE(r.error().text.empty()) << c.name;
        }
        if (std::string(c.name) == "broken") {
            ASSERT_FALSE(progress.empty());
            EXPECT_LT(progress.back(), 1.0);
        }
    }
    // Back to the cached version: served from memory, no package request.
    rel = Release{};
    int before = feed.count("/apk");
    auto cached = newest(cache);
    ASSERT_TRUE(cached);
    EXPECT_EQ(asText(cached->bytes), v300);
    EXPECT_EQ(feed.count("/apk"), before);
}

TEST(ProvFeed, RedirectedPackageAndUndeclaredLength) {
    Release rel;
    rel.noLength = true;
    FakeFeed* self = nullptr;
    auto inner = rel.handler(self);
    FakeFeed feed([&](const std::string& target) {
        if (target.rfind("/apk?", 0) == 0) return reply(301, "", true, "Location: /apk-final\r\n");
        if (target == "/apk-final") return inner("/apk");
        return inner(target);
    });
    self = &feed;
    PackageSource cache(feed.config());
    int calls = 0;
    auto p = newest(cache, [&](double) { ++calls; });
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(asText(p->bytes), rel.apk);
    EXPECT_EQ(calls, 0) << "no declared length, no progress";
}

TEST(ProvFeed, ConcurrentCallersShareOneDownload) {
    Release rel;
    rel.apk = apkBytes(2'000'000, 9);
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageSource cache(feed.config());
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        ts.emplace_back([&] {
            auto p = newest(cache);
            if (p && asText(p->bytes) == rel.apk) ++ok;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(feed.count("/apk"), 1);
    EXPECT_EQ(feed.count("/download/version.json"), 6);
}

TEST(ProvFeed, HostileDescriptorsFailWithShortTexts) {
    // Nesting beyond the reader's depth is refused before anything walks it (writing a
    // 400,000-deep value into an error text once overflowed the stack).
    const std::string deep = std::string(400'000, '[') + std::string(400'000, ']');
    const std::string nested64 = std::string(63, '[') + std::string(63, ']');
    const std::string nested65 = std::string(64, '[') + std::string(64, ']');
    const std::string big(1 << 20, 'x');
    struct Case {
        const char* what;
        std::string body;
        std::string err;  // exact text; empty: accepted
    } cases[] = {
        {"versionCode nested 400,000 deep", R"({"url":"u","sha256":"s","versionCode":)" + deep + "}",
         "json: nesting deeper than 64 levels"},
        {"an ignored member 64 levels deep in all", R"({"url":"u","sha256":"s","x":)" + nested64 + "}", ""},
        {"an ignored member 65 levels deep in all", R"({"url":"u","sha256":"s","x":)" + nested65 + "}",
         "json: nesting deeper than 64 levels"},
        {"a versionCode of another shape is named by its type",
         R"({"url":"u","sha256":"s","versionCode":{"a":[")" + big + R"("]}})",
         "json: cannot read object as the integer \"versionCode\""},
        {"a text versionCode", R"({"url":"u","sha256":"s","versionCode":")" + big + R"("})",
         "json: cannot read string as the integer \"versionCode\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parseLatest(c.body);
        if (c.err.empty()) {
            EXPECT_TRUE(r) << r.error().text;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.err);
        }
    }

    // The reader's own message quotes the token it stopped at: kept short.
    auto broken = parseLatest(R"({"url":")" + big + "\x01\"}");
    ASSERT_FALSE(broken);
    EXPECT_LE(broken.error().text.size(), kMaxReaderErrorBytes);
    EXPECT_NE(broken.error().text.find("parse error"), std::string::npos) << broken.error().text;

    // A long version name is cut at a character boundary.
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes of two-byte letters
    auto named = parseLatest(R"({"url":"u","sha256":"s","versionName":")" + name + R"("})");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->VersionName, name.substr(0, kMaxVersionNameBytes));
}

TEST(ProvFeed, PackageSizeIsCapped) {
    Release rel;
    rel.apk = apkBytes(3 << 20, 5);
    FakeFeed* self = nullptr;
    auto inner = rel.handler(self);
    bool declareHuge = false;
    FakeFeed feed([&](const std::string& target) {
        if (declareHuge && target.rfind("/apk", 0) == 0)
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n") +
                   rel.apk.substr(0, 1000);
        return inner(target);
    });
    self = &feed;
    FeedConfig cfg = feed.config();
    cfg.maxPackage = 1 << 20;

    struct Case {
        const char* what;
        bool noLength;
        bool huge;
    } cases[] = {
        {"no declared length, more than the cap", true, false},
        {"declared longer than the cap", false, true},
        {"declared 3 MiB, over the cap", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rel.noLength = c.noLength;
        declareHuge = c.huge;
        PackageSource cache(cfg);
        auto r = newest(cache);
        ASSERT_FALSE(r) << "a package over the cap was taken";
        EXPECT_EQ(r.error().text, "download: package larger than 1048576 bytes");
    }

    // Within the cap: taken as before.
    rel.apk = apkBytes(500'000, 6);
    rel.noLength = true;
    declareHuge = false;
    PackageSource cache(cfg);
    auto ok = newest(cache);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(asText(ok->bytes), rel.apk);
}

TEST(ProvFeed, AStalledDownloadEndsAtTheLowSpeedLimit) {
    Release rel;
    rel.breakAfter = 70'000;  // declares 300,000 bytes, sends 70,000, then nothing
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    feed.stallMs = 15'000;
    FeedConfig cfg = feed.config();
    cfg.lowSpeedBytes = 1024;
    cfg.lowSpeedTime = 1s;
    PackageSource cache(cfg);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = newest(cache);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_LT(took, 8s) << "the stalled feed held the download for "
                        << std::chrono::duration<double>(took).count() << " s";
}

namespace {

// The build every scripted descriptor below names (package(42) is its package).
const Latest kBuild42{42, "", "u", "s"};

// A fetch that runs until the test lets it end, reporting what the test says on the way.
struct GatedFetch {
    std::mutex m;
    std::condition_variable_any cv;
    int started = 0;
    std::vector<double> fractions;  // reported, in order, as the test hands them over
    std::optional<zs::Result<Package>> answer;

    // The source's calls: the descriptor is always this build; the package comes from the gate.
    SourceCalls calls() {
        return {[](const std::stop_token&) -> zs::Result<Latest> { return kBuild42; },
                [this](const Latest&, const Progress& progress, const std::stop_token& stop) {
                    return fetch(progress, stop);
                }};
    }
    zs::Result<Package> fetch(const Progress& progress, const std::stop_token& stop) {
        {
            std::unique_lock lk(m);
            ++started;
            cv.notify_all();
            std::size_t sent = 0;
            for (;;) {
                cv.wait(lk, stop, [&] { return answer || sent < fractions.size(); });
                if (stop.stop_requested()) return zs::fail(zs::ErrorKind::Stopped, "stopped inside");
                while (sent < fractions.size()) {
                    double f = fractions[sent++];
                    lk.unlock();
                    progress(f);
                    lk.lock();
                }
                if (answer) {
                    auto a = *answer;
                    answer.reset();
                    return a;
                }
            }
        }
    }
    void report(double f) {
        std::lock_guard lk(m);
        fractions.push_back(f);
        cv.notify_all();
    }
    void finish(zs::Result<Package> r) {
        std::lock_guard lk(m);
        fractions.clear();
        answer = std::move(r);
        cv.notify_all();
    }
    void waitStarted(int n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return started >= n; });
    }
};

Package package(std::int64_t code) {
    return Package{std::make_shared<const std::vector<std::uint8_t>>(3, std::uint8_t{1}),
                   Latest{code, "", "u", "s"}};
}

// One waiter on its own thread: what it was shown and what it got.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> shown;
    std::optional<zs::Result<Package>> got;
    std::stop_source stop;
    std::jthread t;

    explicit Waiter(PackageSource& d)
        : t([this, &d] {
              auto r = d.latestAPK(
                  kBuild42,
                  [this](double f) {
                      std::lock_guard lk(m);
                      shown.push_back(f);
                      cv.notify_all();
                  },
                  stop.get_token());
              std::lock_guard lk(m);
              got = std::move(r);
              cv.notify_all();
          }) {}
    template <class Pred>
    void waitFor(Pred pred) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return pred(*this); });
    }
};

}  // namespace

TEST(PackageSource, CallersWhileItRunsShareItsProgressAndResultALaterCallStartsAnew) {
    GatedFetch gate;
    PackageSource d(gate.calls());
    d.prefetch();
    gate.waitStarted(1);
    d.prefetch();  // already running: nothing new
    gate.report(0.25);

    // A caller that comes midway is shown where the fetch is, then what follows.
    auto a = std::make_unique<Waiter>(d);
    a->waitFor([](Waiter& w) { return !w.shown.empty(); });
    auto b = std::make_unique<Waiter>(d);
    b->waitFor([](Waiter& w) { return !w.shown.empty(); });
    EXPECT_EQ(a->shown.front(), 0.25);
    EXPECT_EQ(b->shown.front(), 0.25);
    gate.report(0.75);
    a->waitFor([](Waiter& w) { return w.shown.back() == 0.75; });
    b->waitFor([](Waiter& w) { return w.shown.back() == 0.75; });

    gate.finish(zs::fail("download: HTTP 500"));
    a->waitFor([](Waiter& w) { return w.got.has_value(); });
    b->waitFor([](Waiter& w) { return w.got.has_value(); });
    ASSERT_FALSE(*a->got);
    EXPECT_EQ(a->got->error().text, "download: HTTP 500");
    ASSERT_FALSE(*b->got);
    EXPECT_EQ(gate.started, 1) << "one fetch for everyone who came while it ran";

    // The failure is not handed on: the next caller fetches again.
    auto c = std::make_unique<Waiter>(d);
    gate.waitStarted(2);
    gate.finish(package(42));
    c->waitFor([](Waiter& w) { return w.got.has_value(); });
    ASSERT_TRUE(*c->got);
    EXPECT_EQ((*c->got)->info.VersionCode, 42);
    EXPECT_TRUE(c->shown.empty()) << "a fetch that reported nothing shows nothing";
}

TEST(PackageSource, AWaitEndsOnItsOwnStopAndStopEndsTheFetch) {
    GatedFetch gate;
    PackageSource d(gate.calls());
    Waiter leaving(d);
    Waiter staying(d);
    gate.waitStarted(1);
    // Both are inside their wait once they have been shown the fetch's progress.
    gate.report(0.5);
    leaving.waitFor([](Waiter& w) { return !w.shown.empty(); });
    staying.waitFor([](Waiter& w) { return !w.shown.empty(); });
    leaving.stop.request_stop();
    leaving.waitFor([](Waiter& w) { return w.got.has_value(); });
    ASSERT_FALSE(*leaving.got);
    EXPECT_EQ(leaving.got->error().kind, zs::ErrorKind::Stopped);
    {
        std::lock_guard lk(staying.m);
        EXPECT_FALSE(staying.got) << "the fetch goes on for the others";
    }

    // Stopping the whole reaches the fetch inside and returns once its task has ended.
    const auto t0 = std::chrono::steady_clock::now();
    d.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    staying.waitFor([](Waiter& w) { return w.got.has_value(); });
    ASSERT_FALSE(*staying.got);
    EXPECT_EQ(staying.got->error().text, "stopped inside");
    EXPECT_EQ(gate.started, 1);

    // Once stopped, nothing starts again.
    auto after = d.latestAPK(kBuild42, {}, {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, zs::ErrorKind::Stopped);
    EXPECT_EQ(gate.started, 1);
}

TEST(PackageSource, AFetchThatThrowsEndsWithAnErrorAndTheNextOneRuns) {
    // The fetch's task throws instead of answering: those who wait get an error, nothing
    // leaves the task (which would end the process), and the next call fetches anew.
    // Memory that ran out stays out on the fetch's task, so its last step may take none.
    int calls = 0;
    std::function<void()> fault;
    PackageSource d(
        SourceCalls{[](const std::stop_token&) -> zs::Result<Latest> { return kBuild42; },
                    [&](const Latest& want, const Progress&, const std::stop_token&) -> zs::Result<Package> {
                        ++calls;
                        if (fault) fault();
                        return Package{package(42).bytes, want};
                    }});
    // Each call asks for a build the cache does not hold, so each one fetches.
    int builds = 0;
    auto another = [&] { return Latest{42, "", "u", "build " + std::to_string(++builds)}; };
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::string error;
    } cases[] = {
        {"out of memory", [] { zs::test::runOutOfMemory(); }, "download: out of memory"},
        {"another exception", [] { throw std::runtime_error("scripted failure"); },
         "download: scripted failure"},
        {"another exception, and memory runs out with it",
         [] {
             std::runtime_error e("scripted failure");
             zs::test::failAfter(0);
             throw e;
         },
         "download: out of memory"},
        {"not an exception class", [] { throw 42; }, "download: failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fault = c.fault;
        auto r = d.latestAPK(another(), {}, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        fault = nullptr;
        r = d.latestAPK(another(), {}, {});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->info.VersionCode, 42);
    }
    EXPECT_EQ(calls, 8);
}

TEST(PackageSource, AStartThatRunsOutOfMemoryAtAnyPointLeavesNoFetchWithoutAnEnd) {
    // Memory runs out on the starting task at its first allocation, then its second, and
    // so on. Whatever a start got to, a later wait must come back with an answer: a
    // fetch left without a result and without a task would be waited on for ever.
    std::atomic<long> round{0};
    auto build = [](long k) { return Latest{7, "", "u", "build " + std::to_string(k)}; };
    PackageSource d(
        SourceCalls{[&](const std::stop_token&) -> zs::Result<Latest> { return build(round.load()); },
                    [](const Latest& want, const Progress&, const std::stop_token&) -> zs::Result<Package> {
                        return Package{package(7).bytes, want};
                    }});
    for (long k = 0;; ++k) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(k));
        // A build the cache does not hold has been seen, so the start below fetches.
        round = k;
        ASSERT_TRUE(d.latest({}, kOwnRead));
        zs::test::failAfter(k);
        try {
            d.prefetch();
        } catch (const std::bad_alloc&) {
        }
        const bool allGiven = zs::test::memoryLeft();
        zs::test::memoryBack();
        // Bounded: a wait that hangs is stopped after 10 s and counts as a failure.
        std::stop_source giveUp;
        std::jthread timer([&giveUp](std::stop_token done) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lk(m);
            cv.wait_for(lk, done, 10s, [] { return false; });
            if (!done.stop_requested()) giveUp.request_stop();
        });
        auto r = d.latestAPK(build(k), {}, giveUp.get_token());
        timer.request_stop();
        ASSERT_FALSE(giveUp.stop_requested()) << "the wait never ended";
        EXPECT_TRUE(r || r.error().text == "download: out of memory") << r.error().text;
        if (allGiven) {
            EXPECT_GE(k, 3) << "a start needs memory at several points, and each was tried";
            break;
        }
        ASSERT_LT(k, 1000) << "a start that never gets enough memory";
    }
}

TEST(ProvFeed, PrefetchDownloadsAheadOnceAndOnlyWhenNoCurrentPackageIsCached) {
    Release rel;
    rel.apk = apkBytes(2'000'000, 5);
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageSource client(feed.config());

    // Nothing cached: the package comes without anyone asking for it yet.
    client.prefetch();
    client.prefetch();
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 5; ++i)
        ts.emplace_back([&] {
            auto l = client.latest({}, client.prefetch());
            zs::Result<Package> p = l ? client.latestAPK(*l, {}, {}) : std::unexpected(l.error());
            if (p && asText(p->bytes) == rel.apk) ++ok;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(feed.count("/apk"), 1);

    // The cached package is the newest one seen: a prefetch asks nothing of the feed.
    auto seen = client.latest({}, kOwnRead);
    ASSERT_TRUE(seen);
    const int descriptors = feed.count("/download/version.json");
    client.prefetch();
    auto again = client.latestAPK(*seen, {}, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(feed.count("/download/version.json"), descriptors) << "the package asks nothing of the feed";
    EXPECT_EQ(feed.count("/apk"), 1);

    // A newer build seen: the next prefetch downloads it.
    rel.code = 301;
    rel.apk = apkBytes(1000, 6);
    auto later = client.latest({}, kOwnRead);
    ASSERT_TRUE(later);
    client.prefetch();
    auto newer = client.latestAPK(*later, {}, {});
    ASSERT_TRUE(newer) << newer.error().text;
    EXPECT_EQ(newer->info.VersionCode, 301);
    EXPECT_EQ(feed.count("/apk"), 2);
}

TEST(ProvFeed, APackageSourceEndsAStalledDownloadAheadPromptly) {
    Release rel;
    rel.breakAfter = 70'000;  // declares 300,000 bytes, sends 70,000, then nothing
    FakeFeed* self = nullptr;
    FakeFeed feed(rel.handler(self));
    self = &feed;
    feed.stallMs = 20'000;
    auto client = std::make_unique<PackageSource>(feed.config());
    client->prefetch();
    while (feed.count("/apk") == 0) std::this_thread::sleep_for(5ms);
    const auto t0 = std::chrono::steady_clock::now();
    client.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 8s) << "the end waited " << std::chrono::duration<double>(took).count() << " s";
}
