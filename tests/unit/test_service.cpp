// The service frame's pure pieces: UI port, host check, API guard, reply forms, body decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "out_of_memory.hpp"
#include "service/app.hpp"
#include "service/endpoints.hpp"
#include "service/guards.hpp"
#include "service/reply.hpp"
#include "service/watchdog.hpp"

using namespace zs::service;

// Two kinds of bad value part ways here. Text that is no positive signed decimal falls back to
// 47615, while a number that reads fine but is no port gives nullopt. So "70000" stops the start,
// yet "99999999999999999999", too large for 64 bits, counts as unreadable and gets the default.
TEST(UiPort, ParsesSignedDecimalGreaterThanZero) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::int64_t> want;  // nullopt: no port, the program cannot start
    } cases[] = {
        {std::nullopt, 47615}, {"", 47615},
        {"8080", 8080},        {"+8080", 8080},
        {"0", 47615},          {"-5", 47615},
        {"abc", 47615},        {" 8080", 47615},
        {"8080 ", 47615},      {"80a", 47615},
        {"+", 47615},          {"70000", std::nullopt},
        {"65535", 65535},      {"65536", std::nullopt},
        {"0009", 9},           {"99999999999999999999", 47615},
        {"0x10", 47615},       {"--1", 47615},
    };
    // An unset variable is printed as "<unset>", so its failure can be told from that of the empty
    // string.
    for (const auto& c : cases) EXPECT_EQ(parseUiPort(c.env), c.want) << (c.env ? *c.env : "<unset>");
}

// Stricter than the UI port: only an unset or empty value gives the default, and anything else
// malformed is refused, a leading plus sign included. The result is text in normal form, so
// "05555" comes back as "5555".
TEST(AdbPort, DecimalPortOrNone) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> want;  // nullopt: not a port, the program cannot start
    } cases[] = {
        {std::nullopt, "5555"}, {"", "5555"},          {"7555", "7555"},        {"1", "1"},
        {"65535", "65535"},     {"0", std::nullopt},   {"65536", std::nullopt}, {"+5555", std::nullopt},
        {"-1", std::nullopt},   {"abc", std::nullopt}, {" 5555", std::nullopt}, {"55 55", std::nullopt},
        {"05555", "5555"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseAdbPort(c.env), c.want) << (c.env ? *c.env : "<unset>");
}

TEST(KeepAskingSetting, PauseAndBoundInMillisecondsOrNone) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The rows pin the range at both ends: 1 and 3600000 are taken, 0 and 3600001 are not. Two
    // numbers are required and a third is optional. A trailing comma or a fourth number refuses
    // the whole setting instead of using the part that reads well.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::pair<milliseconds, milliseconds>> want;
        // The third number is given in milliseconds but kept in whole seconds, rounded up: 1 gives
        // 1 s, 1000 gives 1 s and 2500 gives 3 s. Rounding down would turn 1 into 0 s. The empty
        // initializer lets rows without a third number leave it out.
        std::optional<seconds> probe{};  // keep-alive idle and interval; none: 10 s and 5 s
    } cases[] = {
        {std::nullopt, std::pair{milliseconds(30000), milliseconds(3600000)}},
        {"", std::pair{milliseconds(30000), milliseconds(3600000)}},
        {"300,8000", std::pair{milliseconds(300), milliseconds(8000)}},
        {"1,3600000", std::pair{milliseconds(1), milliseconds(3600000)}},
        {"0,8000", std::nullopt},
        {"300,3600001", std::nullopt},
        {"300", std::nullopt},
        {"300,", std::nullopt},
        {",300", std::nullopt},
        {"300,8000,1000", std::pair{milliseconds(300), milliseconds(8000)}, seconds(1)},
        {"300,8000,1", std::pair{milliseconds(300), milliseconds(8000)}, seconds(1)},
        {"300,8000,2500", std::pair{milliseconds(300), milliseconds(8000)}, seconds(3)},
        {"300,8000,0", std::nullopt},
        {"300,8000,1000,5", std::nullopt},
        {"300,8000,", std::nullopt},
        {"-1,8000", std::nullopt},
        {"3e2,8000", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseKeepAsking(c.env);
        const std::string name = c.env ? *c.env : "<unset>";
        // Stops the test if only one side has a value. After it, both have one or neither does, so
        // the next line can skip the refused rows and the reads through got and c.want are valid.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << name;
        if (!got) continue;
        EXPECT_EQ(got->pause, c.want->first) << name;
        EXPECT_EQ(got->limit, c.want->second) << name;
        // One probe number sets both idle and interval. Without it the two differ, 10 s and 5 s,
        // hence the separate fallbacks here and in the next check.
        EXPECT_EQ(got->keepAlive.idle, c.probe.value_or(seconds(10))) << name;
        EXPECT_EQ(got->keepAlive.interval, c.probe.value_or(seconds(5))) << name;
        // The probe count is not part of the setting: it stays 3 in rows with and without a third
        // number.
        EXPECT_EQ(got->keepAlive.probes, 3) << name;
    }
}

// The host must carry the port, in exactly the expected spelling. Other writings of the same place
// are refused too: upper case, the IPv6 loopback, a port with a leading zero, a trailing dot.
TEST(HostCheck, OnlyLoopbackNamesWithThePortByteForByte) {
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:47615", true},    {"localhost:47615", true},
        {"127.0.0.1", false},         {"localhost", false},
        {"LOCALHOST:47615", false},   {"Localhost:47615", false},
        {"[::1]:47615", false},       {"127.0.0.1:47616", false},
        {"192.168.1.5:47615", false}, {"", false},
        {"127.0.0.1:047615", false},  {"localhost:47615.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 47615), c.ok) << c.host;
}

namespace {
// Builds a request whose host is the page's own, so the guard tests vary only the method and
// headers. The headers are a list of pairs, not a map, because the order and repetition of a name
// matter to the "first value counts" rows.
Request apiRequest(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.method = std::move(method);
    r.path = "/api/hello";
    r.host = "127.0.0.1:47615";
    r.headers = std::move(headers);
    return r;
}
}  // namespace

TEST(ApiGuard, TouchesFirstThenChecksMethodHeaderAndOrigin) {
    struct Case {
        const char* name;
        Request req;
        bool served;
    } cases[] = {
        {"post with header", apiRequest("POST", {{"X-Setup", "1"}}), true},
        {"lower-case header name", apiRequest("POST", {{"x-setup", "1"}}), true},
        {"first value counts", apiRequest("POST", {{"X-Setup", "1"}, {"X-Setup", "2"}}), true},
        {"first value counts (refused)", apiRequest("POST", {{"X-Setup", "2"}, {"X-Setup", "1"}}), false},
        {"get", apiRequest("GET", {{"X-Setup", "1"}}), false},
        {"lower-case method", apiRequest("post", {{"X-Setup", "1"}}), false},
        {"no header", apiRequest("POST", {}), false},
        {"value true", apiRequest("POST", {{"X-Setup", "true"}}), false},
        {"leading zero", apiRequest("POST", {{"X-Setup", "01"}}), false},
        {"two characters", apiRequest("POST", {{"X-Setup", "1 "}}), false},
        {"empty", apiRequest("POST", {{"X-Setup", ""}}), false},
        {"the page's own origin",
         apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "http://127.0.0.1:47615"}}), true},
        {"another site", apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "https://evil.example"}}), false},
        {"another port", apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "http://127.0.0.1:8080"}}), false},
        {"the other loopback name",
         apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "http://localhost:47615"}}), false},
        {"opaque origin", apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "null"}}), false},
        {"https of the same host",
         apiRequest("POST", {{"X-Setup", "1"}, {"Origin", "https://127.0.0.1:47615"}}), false},
    };
    // One activity clock serves all the cases, so each turn reads its own starting value before
    // calling the handler.
    Activity activity;
    for (auto& c : cases) {
        bool ran = false;
        // The inner handler records that it was reached. The status alone would not show whether a
        // refused request had already run it.
        Handler h = guarded(activity, [&](const Request&, Response& res) {
            ran = true;
            res.body = "ok";
        });
        auto before = activity.last();
        // Lets the clock move on, since the check below asks for a strictly later time. Without
        // the pause, a touch within the same clock tick would look like none.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Response res;
        h(c.req, res);
        EXPECT_EQ(ran, c.served) << c.name;
        EXPECT_GT(activity.last(), before) << c.name << ": every guarded request counts as activity";
        if (!c.served) {
            EXPECT_EQ(res.status, 403) << c.name;
            EXPECT_EQ(res.body, "forbidden\n") << c.name;
        }
    }
}

// The request would pass the guard in everything but its host. A refusal with the activity time
// unmoved therefore shows that the outer host check answered and the guard was never entered; in
// the other order, foreign requests would keep the program from going idle.
TEST(HostOnly, ForeignHostIsRefusedBeforeTheGuardAndDoesNotCountAsActivity) {
    bool ran = false;
    Activity activity;
    Handler h = hostOnly(47615, guarded(activity, [&](const Request&, Response&) { ran = true; }));
    Request req = apiRequest("POST", {{"X-Setup", "1"}});
    // The port is the right one, so the name alone causes the refusal.
    req.host = "evil.example:47615";
    auto before = activity.last();
    // Here the pause gives the equality check its force: a wrongly counted request would now leave
    // a visibly later time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Response res;
    h(req, res);
    EXPECT_FALSE(ran);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(activity.last(), before);
}

TEST(Reply, JsonReplyForm) {
    Response res;
    res.set("Content-Type", "text/plain");
    writeJSON(res, nlohmann::json{{"version", "1.1.0"}, {"os", "windows"}});
    EXPECT_EQ(res.status, 200);
    // The keys come out sorted, although version is given first: nlohmann::json keeps an object's
    // members in a sorted map. A newline ends the body.
    EXPECT_EQ(res.body, "{\"os\":\"windows\",\"version\":\"1.1.0\"}\n");
    ASSERT_NE(res.get("Content-Type"), nullptr);
    EXPECT_EQ(*res.get("Content-Type"), "application/json");
    EXPECT_EQ(*res.get("Cache-Control"), "no-store");
    // The headers are counted by hand because get returns a single value and would not reveal a
    // second Content-Type left beside the new one.
    int contentTypes = 0;
    for (const auto& [k, v] : res.headers) contentTypes += (k == "Content-Type");
    EXPECT_EQ(contentTypes, 1) << "the JSON reply replaces an earlier Content-Type";
}

TEST(Reply, EncodingTable) {
    using oj = nlohmann::ordered_json;
    // Sorting goes by byte, so "B" (0x42) comes before "a" (0x61). Some literals are split before
    // a "b" because a hex escape takes in every hex digit that follows: written in one piece, \xFF
    // and the b would become one escape.
    struct Case {
        const char* name;
        // Encoded while the table is being built, so an exception from any row ends the whole test
        // before a comparison runs. The invalid UTF-8 row relies on replacement, as the library's
        // default dump throws on such text; the bad byte becomes U+FFFD, the bytes EF BF BD.
        std::string got;
        std::string want;
    } cases[] = {
        {"map keys sorted by byte", encodeJSON(nlohmann::json{{"b", 1}, {"a", 2}, {"B", 3}}),
         "{\"B\":3,\"a\":2,\"b\":1}\n"},
        {"record keeps field order", encodeJSON(oj{{"ip", "1.2.3.4"}, {"adb", true}}),
         "{\"ip\":\"1.2.3.4\",\"adb\":true}\n"},
        {"html characters escaped", encodeJSON(nlohmann::json{{"n", "<b>&</b>"}}),
         "{\"n\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
        {"line and paragraph separators escaped",
         encodeJSON(nlohmann::json{{"n", "a\xE2\x80\xA8z\xE2\x80\xA9"}}), "{\"n\":\"a\\u2028z\\u2029\"}\n"},
        {"other non-ASCII kept as UTF-8", encodeJSON(nlohmann::json{{"n", "Zimmer \xC3\xBC"}}),
         "{\"n\":\"Zimmer \xC3\xBC\"}\n"},
        {"invalid UTF-8 replaced", encodeJSON(nlohmann::json{{"n", std::string("a\xFF") + "b"}}),
         "{\"n\":\"a\xEF\xBF\xBD"
         "b\"}\n"},
        {"absent list is null", encodeJSON(nlohmann::json{{"nets", 0}, {"tvs", nullptr}}),
         "{\"nets\":0,\"tvs\":null}\n"},
        {"empty list is []", encodeJSON(nlohmann::json::array()), "[]\n"},
        {"control characters escaped", encodeJSON(nlohmann::json{{"n", "a\nb\"c"}}),
         "{\"n\":\"a\\nb\\\"c\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The length set beforehand belongs to another body. Left in place, 99 would be announced for the
// 7 bytes of "bad ip" and its newline, and a client would wait for the rest.
TEST(Reply, PlainTextRefusalDropsContentLength) {
    Response res;
    res.set("Content-Length", "99");
    refuse(res, 400, "bad ip");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "bad ip\n");
    EXPECT_EQ(res.get("Content-Length"), nullptr);
    EXPECT_EQ(*res.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*res.get("X-Content-Type-Options"), "nosniff");
}

// A member of the wrong type leaves its default and does not spoil the others: with ip 5 and info
// true, the address is empty and info still true. Names match in any case, but the exact spelling
// wins wherever it stands, as the two rows with both "Ip" and "ip" show. Text after the closing
// brace is ignored, whereas an object that never closes yields nothing.
TEST(Body, LenientDecodingOfIpAndInfo) {
    struct Case {
        std::string body;
        std::string ip;
        bool info;
    } cases[] = {
        {R"({"ip":"10.0.0.5"})", "10.0.0.5", false},
        {R"({"IP":"10.0.0.5","Info":true})", "10.0.0.5", true},
        {R"({"ip":"10.0.0.5","info":"yes"})", "10.0.0.5", false},
        {R"({"ip":5,"info":true})", "", true},
        {R"({"ip":"10.0.0.5","other":[1,2]})", "10.0.0.5", false},
        {R"({"ip":"10.0.0.5"} trailing)", "10.0.0.5", false},
        {R"({"ip":"10.0.0.5")", "", false},
        {"", "", false},
        {"{}", "", false},
        {"null", "", false},
        {"[\"10.0.0.5\"]", "", false},
        {R"({"Ip":"1.1.1.1","ip":"2.2.2.2"})", "2.2.2.2", false},
        {R"({"ip":"2.2.2.2","Ip":"1.1.1.1"})", "2.2.2.2", false},
        // Only the first 4096 bytes are ever decoded.
        {R"({"pad":")" + std::string(5000, 'x') + R"(","ip":"10.0.0.5"})", "", false},
        {R"({"ip":"10.0.0.5","pad":")" + std::string(4000, 'x') + R"("})", "10.0.0.5", false},
        // Text the reader cannot take in a member nobody reads does not undo the address.
        {"{\"ip\":\"10.0.0.5\",\"name\":\"caf\xE9\"}", "10.0.0.5", false},
        {R"({"ip":"10.0.0.5","name":"\ud800","info":true})", "10.0.0.5", true},
        {"{\"name\":\"\xFF\xFE\",\"ip\":\"10.0.0.6\"}", "10.0.0.6", false},
    };
    for (const auto& c : cases) {
        // The cut is made here, before decoding. With 5000 filler characters it falls inside the
        // "pad" string, so the address behind it is lost and the object stays open. With 4000 the
        // whole body is 4026 bytes and survives uncut.
        auto b = decodeIPBody(c.body.substr(0, kMaxBodyRead));
        // Only the start of the body is printed, since the padded rows run to thousands of
        // characters.
        EXPECT_EQ(b.ip, c.ip) << c.body.substr(0, 60);
        EXPECT_EQ(b.info, c.info) << c.body.substr(0, 60);
        // A missing keepAsking is neither a yes nor an error; the bad flag is kept for a member
        // that is there with a wrong type.
        EXPECT_FALSE(b.keepAsking || b.badKeepAsking) << c.body.substr(0, 60);
    }
}

// Unlike info, where "yes" quietly reads as false, a keepAsking that is no boolean is reported
// through its own flag, null included. The exact spelling decides here too: a stray "keepasking"
// with text in it does no harm next to a proper "keepAsking", before or after it.
TEST(Body, KeepAskingIsABooleanOrRefused) {
    struct Case {
        std::string body;
        bool keep, bad;
    } cases[] = {
        {R"({"ip":"10.0.0.5","keepAsking":true})", true, false},
        {R"({"ip":"10.0.0.5","keepAsking":false})", false, false},
        {R"({"ip":"10.0.0.5","KeepAsking":true})", true, false},
        {R"({"ip":"10.0.0.5","keepasking":"x","keepAsking":true})", true, false},
        {R"({"ip":"10.0.0.5","keepAsking":true,"keepasking":"x"})", true, false},
        {R"({"ip":"10.0.0.5","keepAsking":"true"})", false, true},
        {R"({"ip":"10.0.0.5","keepAsking":1})", false, true},
        {R"({"ip":"10.0.0.5","keepAsking":null})", false, true},
        {R"({"ip":"10.0.0.5","keepAsking":{}})", false, true},
    };
    for (const auto& c : cases) {
        auto b = decodeIPBody(c.body);
        // The address is read even when keepAsking is bad, so the caller can tell the two problems
        // apart.
        EXPECT_EQ(b.ip, "10.0.0.5") << c.body;
        EXPECT_EQ(b.keepAsking, c.keep) << c.body;
        EXPECT_EQ(b.badKeepAsking, c.bad) << c.body;
    }
}

namespace {

// A release feed that is never reached: only refused and busy starts run here.
struct NoFeed final : zs::provisioning::ReleaseFeed {
    // Returns an error instead of a package, so a start that did get this far would fail without
    // touching the network.
    zs::Result<zs::provisioning::Latest> latest(const std::stop_token&, zs::provisioning::ReadMark) override {
        return zs::fail("unused");
    }
    zs::Result<zs::provisioning::Package> latestAPK(const zs::provisioning::Latest&,
                                                    const zs::provisioning::Progress&,
                                                    const std::stop_token&) override {
        return zs::fail("unused");
    }
};

}  // namespace

TEST(Start, ANewTVIsRefusedOnlyWhenEveryKeptJobRuns) {
    using namespace zs::provisioning;
    Activity activity;
    Registry registry(1);
    zs::adb::KeyStore keys("/nonexistent/never-loaded");
    NoFeed feed;
    int dials = 0;
    Activations acts(
        Workflow{registry, keys, feed,
                 [&](const std::string&, const zs::adb::KeyPtr&, const std::function<void()>&,
                     std::chrono::milliseconds, std::stop_token) -> zs::Result<zs::adb::ConnPtr> {
                     // Counts each attempt to connect and refuses it. The count still being 0 at
                     // the end shows that neither start led to a connection.
                     ++dials;
                     return std::unexpected(zs::adb::errRefused);
                 }});
    SiteRecorder sites("/nonexistent/never-opened");  // never started: nothing is written
    zs::discovery::Search search("5555", {});         // never started
    Services services{activity, registry, feed, acts, [] {}, "5555", sites, search};
    ASSERT_EQ(registry.claim("10.0.0.1"), Claim::Claimed);  // the one job the registry keeps, running

    // Calls the handler directly, without the guard around it, so the request needs no X-Setup
    // header or host.
    auto start = [&](const std::string& ip) {
        Request req;
        req.method = "POST";
        req.body = R"({"ip":")" + ip + R"("})";
        Response res;
        startHandler(services, req, res);
        return res;
    };
    Response full = start("10.0.0.2");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "too many running jobs\n");
    EXPECT_EQ(*full.get("Content-Type"), "text/plain; charset=utf-8");
    Response busy = start("10.0.0.1");
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(busy.body, "{\"ok\":true}\n") << "a running TV's start is answered as before";
    // The refused TV left no entry behind, and the repeated start neither added a second job nor
    // displaced the running one.
    ASSERT_EQ(registry.jobs().size(), 1u);
    EXPECT_EQ(registry.jobs().front().IP, "10.0.0.1");
    EXPECT_EQ(dials, 0);
}

// Exactly 180 s is not yet idle; one millisecond more is. A running job holds off the end however
// long the silence, here 600 s.
TEST(Watchdog, StrictlyMoreThanTheIdleLimitAndNothingRunning) {
    using namespace std::chrono;
    EXPECT_FALSE(idleExpired(seconds(179), false));
    EXPECT_FALSE(idleExpired(seconds(180), false));
    EXPECT_TRUE(idleExpired(seconds(180) + milliseconds(1), false));
    EXPECT_TRUE(idleExpired(seconds(195), false));
    EXPECT_FALSE(idleExpired(seconds(600), true));
}

TEST(Watchdog, ACheckThatThrowsIsCheckedAgainAtTheNextPeriod) {
    // The first check runs out of memory (which stays out on the watchdog's task until
    // the third check), the second throws something else: neither leaves the task (which
    // would end the process), and the checks go on.
    Activity activity;
    // Both flags are atomic because the watchdog's callbacks write them while the test's own
    // thread reads them.
    std::atomic<int> checks{0};
    std::atomic<bool> idle{false};
    Watchdog w(
        activity,
        [&] {
            // Counts before choosing, so the first check sees 1. From the third check on, each one
            // restores memory and reports a running job, which also keeps the idle callback from
            // being due.
            switch (++checks) {
                case 1:
                    zs::test::runOutOfMemory();
                case 2:
                    throw std::runtime_error("scripted failure");
                default:
                    zs::test::memoryBack();
                    return true;  // a job runs
            }
        },
        [&] { idle = true; }, std::chrono::milliseconds(5));
    w.start();
    // A deadline instead of an endless wait: if the watchdog dies after a throw, the test fails
    // after 10 s and does not hang. With a period of 5 ms, four checks normally take a small
    // fraction of that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for a fourth check, one beyond the check that brings memory back, to show that the
    // rounds continue normally after both failures.
    while (checks < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(checks.load(), 4) << "the watchdog stopped checking";
    // Stopped before the idle flag is judged, while the variables its callbacks capture by
    // reference are still alive.
    w.stop();
    EXPECT_FALSE(idle);
}

TEST(PageFolder, ExactPathsOfTheFolderWithTheirMediaTypesUnderOnePolicy) {
    Handler folder = pageFolder();
    // Asks the folder handler directly, with only method and path set; neither the host check nor
    // the API guard takes part.
    auto get = [&](const std::string& path) {
        Request req;
        req.method = "GET";
        req.path = path;
        Response res;
        folder(req, res);
        return res;
    };
    struct Case {
        std::string path;
        std::string type;
        std::string starts;  // the file's first bytes
    } cases[] = {
        {"/", "text/html; charset=utf-8", "<!doctype html>"},
        {"/style.css", "text/css; charset=utf-8", ":root {"},
        {"/app.js", "text/javascript; charset=utf-8", "// "},
        {"/lang/de.js", "text/javascript; charset=utf-8", "// "},
    };
    // The three protective headers are checked for each media type, not just for the page, so a
    // file served without them shows up under its own path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Response res = get(c.path);
        EXPECT_EQ(res.status, 200);
        // Stops the test on a missing header, because the next line dereferences the pointer that
        // get returns.
        ASSERT_NE(res.get("Content-Type"), nullptr);
        EXPECT_EQ(*res.get("Content-Type"), c.type);
        // rfind with position 0 can only match at the very start, which makes it a prefix test
        // that does not search the whole body.
        EXPECT_EQ(res.body.rfind(c.starts, 0), 0u) << res.body.substr(0, 40);
        ASSERT_NE(res.get("X-Frame-Options"), nullptr);
        EXPECT_EQ(*res.get("X-Frame-Options"), "DENY");
        ASSERT_NE(res.get("X-Content-Type-Options"), nullptr);
        EXPECT_EQ(*res.get("X-Content-Type-Options"), "nosniff");
        ASSERT_NE(res.get("Content-Security-Policy"), nullptr);
        EXPECT_EQ(
            *res.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    }
    // The page names its parts by the paths the folder serves, and has no script of its own.
    const std::string html = get("/").body;
    EXPECT_NE(html.find("<script type=\"module\" src=\"app.js\"></script>"), std::string::npos);
    EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"style.css\">"), std::string::npos);
    // With script-src 'self' the browser refuses inline scripts, so one written into the page
    // would silently not run.
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    // The page has a single address: its file name is not served a second time but redirected to
    // "/".
    Response moved = get("/index.html");
    EXPECT_EQ(moved.status, 301);
    ASSERT_NE(moved.get("Location"), nullptr);
    EXPECT_EQ(*moved.get("Location"), "/");
    // Paths are compared as they come, with no folding of case, no merging of slashes, no
    // resolving of ".." and no decoding of "%00". So "/lang/../app.js" is unknown, although it
    // would resolve to a file that is served. The empty path is not taken for "/" either.
    for (const char* path : {"/nope", "/app", "/app.js/", "//app.js", "/APP.JS", "/lang", "/lang/",
                             "/ui/app.js", "/../app.js", "/lang/../app.js", "/app.js%00", ""}) {
        Response res = get(path);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, "404 page not found\n") << path;
    }
}

// The check binds names, order, count and types of the members but leaves their values free. That
// lets a copy of another version or system be recognised, while some other program answering on
// the port is not.
TEST(Hello, MembersInOrderAndTheSecondCopysCheckAcceptsExactlyThatForm) {
    const std::string mine = encodeJSON(helloJSON());
    // Only the start and the end of the text are compared. The value of feedSite lies between them
    // and is left open, so it may differ from build to build.
    EXPECT_EQ(mine.rfind("{\"os\":\"linux\",\"version\":\"1.1.0\",\"feedSite\":\"", 0), 0u) << mine;
    EXPECT_NE(mine.find("\"minSdk\":23,\"steps\":[\"connect\",\"prompt\",\"download\",\"install\","
                        "\"permission\",\"open\","
                        "\"done\",\"error\",\"info\"]}\n"),
              std::string::npos)
        << mine;
    // Ties the two sides together: whatever helloJSON writes, final newline included, isHello must
    // accept. A member added to one alone fails here.
    EXPECT_TRUE(isHello(mine));
    // Each refused object breaks one rule at a time, apart from the short older form. An empty
    // steps list is fine, but a list holding a number is not; minSdk must be a whole number, so
    // both "23" and 23.5 fail.
    struct Case {
        const char* what;
        std::string body;
        bool want;
    } cases[] = {
        {"another build's values",
         R"({"os":"windows","version":"9.0.0","feedSite":"x.example","minSdk":21,"steps":[]})", true},
        {"the form before the page's members", R"({"os":"linux","version":"1.1.0"})", false},
        {"a member missing",
         R"({"os":"linux","version":"1.1.0","feedSite":"zandolin.app","steps":["connect"]})", false},
        {"a member more", R"({"os":"linux","version":"1.1.0","feedSite":"z","minSdk":23,"steps":[],"x":1})",
         false},
        {"members in another order",
         R"({"version":"1.1.0","os":"linux","feedSite":"z","minSdk":23,"steps":[]})", false},
        {"a level that is text",
         R"({"os":"linux","version":"1.1.0","feedSite":"z","minSdk":"23","steps":[]})", false},
        {"a level that is not whole",
         R"({"os":"linux","version":"1.1.0","feedSite":"z","minSdk":23.5,"steps":[]})", false},
        {"a step that is not text",
         R"({"os":"linux","version":"1.1.0","feedSite":"z","minSdk":23,"steps":[1]})", false},
        {"not an object", R"(["os","version"])", false},
        {"not JSON", "<h1>someone else</h1>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHello(c.body), c.want) << c.what;
}
