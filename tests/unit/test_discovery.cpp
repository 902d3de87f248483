// Discovery's pure pieces (address test and order, network rule, info-document rules,
// the Found record's JSON form) and the info request and port test against loopback
// peers. Nothing here sweeps; the sweeps are tested inside a private network namespace
// (test_discovery_netns.cpp).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <stdexcept>
#include <thread>

#include "common/http_get.hpp"
#include "discovery/discovery.hpp"
#include "out_of_memory.hpp"
#include "service/reply.hpp"

using namespace zs::discovery;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
// A result as the sweep makes it from a document's text ("" for none).
Found found(std::string ip, bool adb, std::string doc) {
    return Found{std::move(ip), adb, doc.empty() ? std::nullopt : readInfoDoc(std::move(doc))};
}
// The text of a fetched document, to compare with what was sent.
std::optional<std::string> textOf(const std::optional<InfoDoc>& d) {
    return d ? std::optional<std::string>(d->text) : std::nullopt;
}
std::vector<std::optional<std::string>> textsOf(const std::vector<std::optional<InfoDoc>>& ds) {
    std::vector<std::optional<std::string>> out;
    for (const auto& d : ds) out.push_back(textOf(d));
    return out;
}
}  // namespace

TEST(ValidIP, DottedQuadOnly) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"192.168.1.50", true},
        {"127.0.0.1", true},
        {"223.255.255.254", true},
        {"8.8.8.8", true},
        {"10.0.0.1", true},
        {"1.2.3.0", true},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"010.0.0.1", false},
        {"1.2.3.00", false},
        {"1.02.3.4", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4\n", false},
        {"\n1.2.3.4", false},
        {"1.2.3.4\r\n", false},
        {"::ffff:1.2.3.4", false},
        {"::1", false},
        {"fd00::1", false},
        {"", false},
        {"tv.local", false},
        {"1.2.3.4:5555", false},
        {"1..3.4", false},
        {"1.2.3.", false},
        {".1.2.3", false},
        {"1.2.3.1234", false},
        {"+1.2.3.4", false},
        {"1.2.3.-4", false},
        {"0x1.2.3.4", false},
        {"1.2.3.4/24", false},
        {std::string("1.2.3.4\0", 8), false},
        {"\xD9\xA1.2.3.4", false},  // ARABIC-INDIC DIGIT ONE is not a digit here
        {"１.2.3.4", false},        // nor is a full-width one
        // Well-formed, but no address a TV can have: "this network" (0.0.0.0 reaches
        // local services on Linux), limited broadcast, multicast and reserved.
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"255.255.255.255", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"250.1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validIP(c.text), c.ok) << '"' << c.text << '"';
}

TEST(IpLess, NumericOctetByOctet) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"10.0.0.5", "192.168.0.1", true},
        {"192.168.0.1", "10.0.0.5", false},
        {"192.168.1.9", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.9", false},
        {"192.168.1.10", "192.168.1.10", false},
        {"9.255.255.255", "10.0.0.0", true},
        {"172.16.2.1", "172.16.10.1", true},
        {"1.2.3.4", "1.2.3.40", true},
        {"0.0.0.0", "0.0.0.1", true},
        {"255.255.255.255", "255.255.255.254", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

namespace {
zs::platform::IfAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
    zs::platform::IfAddr x;
    x.bytes = {a, b, c, d};
    x.prefix = prefix;
    return x;
}
zs::platform::IfAddr v6(std::array<std::uint8_t, 16> bytes, int prefix) {
    zs::platform::IfAddr x;
    x.v6 = true;
    x.bytes = bytes;
    x.prefix = prefix;
    return x;
}
std::vector<std::string> texts(const std::vector<Net>& nets) {
    std::vector<std::string> out;
    for (const auto& n : nets) out.push_back(netText(n));
    return out;
}
}  // namespace

TEST(PrivateNets, OwnSlash24OfEachRfc1918AddressInFirstSeenOrder) {
    using zs::platform::NetIf;
    std::vector<NetIf> ifs = {
        {"lo", true, true, {v4(127, 0, 0, 1, 8), v4(192, 168, 50, 1, 24)}},  // loopback: never
        {"eth0",
         true,
         false,
         {v4(192, 168, 1, 77, 16),  // a /16 still yields only its own /24
          v4(172, 31, 5, 9, 12), v4(172, 32, 0, 1, 16), v4(172, 15, 255, 1, 16), v4(169, 254, 3, 4, 16),
          v4(100, 64, 0, 1, 10), v4(8, 8, 8, 8, 24),
          v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64),         // ULA: skipped
          v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, 120)}},  // v4-mapped: used
        {"wlan0", false, false, {v4(10, 9, 9, 9, 24)}},                        // down
        {"eth1",
         true,
         false,
         {v4(192, 168, 1, 20, 24),  // same /24 as eth0's first: once
          v4(10, 0, 0, 200, 30), v4(192, 168, 0, 5, 8)}},
        {"tun0", true, false, {}},
    };
    EXPECT_EQ(texts(privateNets(ifs)),
              (std::vector<std::string>{"192.168.1.0", "172.31.5.0", "10.1.2.0", "10.0.0.0", "192.168.0.0"}));
    EXPECT_TRUE(privateNets({}).empty());
}

// ---- the info document ------------------------------------------------------------

TEST(InfoDocument, QualifyingRules) {
    const std::string deep = std::string(4000, '[') + "\"zandolin\"" + std::string(4000, ']');
    const std::string big = [] {
        // One complete value of exactly kInfoMaxBody bytes: {"app":"zandolin","pad":"xxx…"}
        std::string head = R"({"app":"zandolin","pad":")", tail = "\"}";
        return head + std::string(kInfoMaxBody - head.size() - tail.size(), 'x') + tail;
    }();
    ASSERT_EQ(big.size(), kInfoMaxBody);
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool ok;
    } cases[] = {
        {"marker as a value", 200, R"({"app":"zandolin","room":"101"})", true},
        {"marker as a name", 200, R"({"zandolin":{"v":1}})", true},
        {"marker deep inside", 200, R"({"a":[1,{"b":["zandolin"]}]})", true},
        {"a bare string value", 200, R"("zandolin")", true},
        {"whitespace around", 200, " \t\r\n{\"app\":\"zandolin\"}\n\r\t ", true},
        {"status 404", 404, R"({"app":"zandolin"})", false},
        {"status 201", 201, R"({"app":"zandolin"})", false},
        {"other letter case", 200, R"({"app":"Zandolin"})", false},
        {"other characters inside the quotes", 200, R"({"app":"zandolin-tv"})", false},
        {"word without quotes", 200, R"({"zandolin_app":true,"x":"a zandolin b"})", false},
        {"marker only by escape", 200, R"({"app":"zan\u0064olin"})", false},
        {"trailing garbage", 200, R"({"app":"zandolin"} x)", false},
        {"two values", 200, R"({"app":"zandolin"}{})", false},
        {"trailing comma", 200, R"({"app":"zandolin",})", false},
        {"comment after", 200, "{\"app\":\"zandolin\"} // tv", false},
        {"cut short", 200, R"({"app":"zandolin","room":)", false},
        {"single quotes", 200, "{'app':'zandolin'}", false},
        {"empty", 200, "", false},
        {"whitespace only", 200, " \n", false},
        {"byte-order mark first", 200, "\xEF\xBB\xBF{\"app\":\"zandolin\"}", false},
        {"vertical tab is not whitespace", 200, "\v{\"app\":\"zandolin\"}", false},
        {"raw control character in a string", 200, "{\"app\":\"zandolin\",\"x\":\"a\x01\"}", false},
        {"repeated member names", 200, R"({"app":"zandolin","app":"zandolin","n":1,"n":2})", true},
        {"invalid UTF-8 in strings", 200, "{\"app\":\"zandolin\",\"n\":\"\xFF\xFE\xC3(\xED\xA0\x80\"}", true},
        {"invalid UTF-8 in a member name", 200, "{\"app\":\"zandolin\",\"\xC0\xAF\":1}", true},
        {"invalid UTF-8 outside strings", 200, "{\"app\":\"zandolin\"}\xFF", false},
        {"unpaired surrogate escapes", 200, R"({"a":"\ud800","b":"x\udc00y","app":"zandolin"})", true},
        {"paired surrogate escape", 200, R"({"a":"\ud83d\ude00","app":"zandolin"})", true},
        {"escaped quote then marker", 200, R"({"a":"\"","app":"zandolin"})", true},
        {"big and odd numbers", 200, R"({"app":"zandolin","v":1.5E+3,"big":123456789012345678901234,"n":-0})",
         true},
        {"deep nesting", 200, deep, true},
        {"exactly the body limit", 200, big, true},
        {"cut at the body limit", 200, big.substr(0, kInfoMaxBody - 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(infoQualifies(c.status, c.body), c.ok) << c.name;
}

TEST(FoundJSON, RecordOrderAndInfoEmbeddedAsTheSameValue) {
    using zs::service::encodeJSON;
    EXPECT_EQ(encodeJSON(toJSON(found("192.168.1.9", true, ""))), "{\"ip\":\"192.168.1.9\",\"adb\":true}\n");

    // Compact, member order and repeated names kept, HTML characters escaped by the
    // reply writer, invalid UTF-8 replaced by U+FFFD (one per broken sequence).
    Found f =
        found("10.0.0.5", false,
              "{ \"zandolin\" : true,\n \"room\": \"<b>&1</b>\", \"a\": 1, \"a\": [ 2, 3 ],\n"
              " \"bad\": \"x\xFFy\xE2\x82z\", \"s\":\"\\ud800\", \"e\": {}, \"l\": [], \"f\": 1.25 }\n");
    EXPECT_EQ(encodeJSON(toJSON(f)),
              "{\"ip\":\"10.0.0.5\",\"adb\":false,\"info\":{\"zandolin\":true,\"room\":"
              "\"\\u003cb\\u003e\\u00261\\u003c/b\\u003e\","
              "\"a\":1,\"a\":[2,3],\"bad\":\"x\xEF\xBF\xBDy\xEF\xBF\xBDz\",\"s\":\"\xEF\xBF\xBD\",\"e\":{},"
              "\"l\":[],\"f\":1.25}}\n");

    // A scalar document stays a scalar, never a quoted copy of the text.
    EXPECT_EQ(encodeJSON(toJSON(found("1.2.3.4", true, " \"zandolin\" "))),
              "{\"ip\":\"1.2.3.4\",\"adb\":true,\"info\":\"zandolin\"}\n");
}

TEST(FoundJSON, DeepestDocumentThatFitsTheLimit) {
    // 8192 bytes allow 4095 levels of nesting around the marker; encoding runs on a task of
    // its own, as it does in the service.
    const std::size_t depth = (kInfoMaxBody - 10) / 2;
    const std::string doc = std::string(depth, '[') + "\"zandolin\"" + std::string(depth, ']');
    ASSERT_TRUE(infoQualifies(200, doc));
    Found f = found("1.2.3.4", true, doc);
    std::string out;
    std::thread([&] { out = zs::service::encodeJSON(toJSON(f)); }).join();
    EXPECT_EQ(out, "{\"ip\":\"1.2.3.4\",\"adb\":true,\"info\":" + doc + "}\n");
}

// ---- the info request, against a scripted loopback server --------------------------

namespace {

// Accepts on 127.0.0.1 (a free port) and answers every connection on a task of its own:
// reads the request head, then runs the script with the socket.
class ScriptedServer {
   public:
    using Script = std::function<void(tcp::socket&)>;
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        boost::system::error_code ec;
        // Wake the blocked accept with a connection of our own.
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
        thread_.join();
        for (auto& t : conns_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/zandolin"; }
    int connections() const { return count_.load(); }

    static void readHead(tcp::socket& s) {
        asio::streambuf buf;
        boost::system::error_code ec;
        asio::read_until(s, buf, "\r\n\r\n", ec);
    }
    static void write(tcp::socket& s, const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(bytes), ec);
    }
    static std::string reply(int status, const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

   private:
    void loop() {
        for (;;) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (stop_ || ec) return;
            ++count_;
            conns_.emplace_back([this, s = std::move(s)]() mutable {
                readHead(s);
                script_(s);
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
            });
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    Script script_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

const std::string kDoc = R"({"app":"zandolin","room":"101"})";

}  // namespace

TEST(InfoRequest, StatusBodyAndLimitOverHTTP) {
    const std::string big = std::string(R"({"app":"zandolin","pad":")") + std::string(9000, 'x') + "\"}";
    const std::string exact = [] {
        std::string head = R"({"app":"zandolin","pad":")", tail = "\"}";
        return head + std::string(kInfoMaxBody - head.size() - tail.size(), 'x') + tail;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"200 qualifying", ScriptedServer::reply(200, kDoc), kDoc},
        {"404 with the same body", ScriptedServer::reply(404, kDoc), std::nullopt},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"app\r\n" +
             [] {
                 std::string rest = "\":\"zandolin\"}";
                 char len[16];
                 std::snprintf(len, sizeof len, "%zx", rest.size());
                 return std::string(len) + "\r\n" + rest + "\r\n0\r\n\r\n";
             }(),
         std::string(R"({"app":"zandolin"})")},
        {"no length, ends by closing", "HTTP/1.0 200 OK\r\n\r\n" + kDoc, kDoc},
        {"longer than the limit: judged on the first 8192 bytes", ScriptedServer::reply(200, big),
         std::nullopt},
        // What follows the first 8192 bytes is never read, so it cannot spoil them.
        {"complete value in the first 8192 bytes, junk after",
         ScriptedServer::reply(200, exact + "junk junk"), exact},
        {"not HTTP", kDoc, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        ScriptedServer srv([&](tcp::socket& s) { ScriptedServer::write(s, bytes); });
        EXPECT_EQ(textOf(fetchInfo({srv.url()})[0]), c.want) << c.name;
    }

    // A redirect is not followed, not even to a qualifying endpoint.
    ScriptedServer target([](tcp::socket& s) { ScriptedServer::write(s, ScriptedServer::reply(200, kDoc)); });
    ScriptedServer redirect([&](tcp::socket& s) {
        ScriptedServer::write(s, ScriptedServer::reply(302, "", "Location: " + target.url() + "\r\n"));
    });
    EXPECT_EQ(textOf(fetchInfo({redirect.url()})[0]), std::nullopt);
    EXPECT_EQ(target.connections(), 0);
}

TEST(InfoRequest, TwoSecondsCoverTheWholeRequest) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
    } cases[] = {
        {"never answers",
         [](tcp::socket& s) {
             std::this_thread::sleep_for(2300ms);
             (void)s;
         }},
        {"body never ends",
         [](tcp::socket& s) {
             ScriptedServer::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kDoc);
             std::this_thread::sleep_for(2300ms);
         }},
        {"slow body",
         [](tcp::socket& s) {
             ScriptedServer::write(
                 s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDoc.size()) + "\r\n\r\n");
             for (char ch : kDoc) {
                 ScriptedServer::write(s, std::string(1, ch));
                 std::this_thread::sleep_for(75ms);  // 31 bytes: 2.3 s in all
             }
         }},
    };
    for (auto& c : cases) {
        ScriptedServer srv(c.script);
        std::optional<std::string> got;
        auto took = timed([&] { got = textOf(fetchInfo({srv.url()})[0]); });
        EXPECT_EQ(got, std::nullopt) << c.name;
        EXPECT_GE(took, 1900ms) << c.name;
        EXPECT_LT(took, 2900ms) << c.name;
    }
}

TEST(InfoRequest, ManyHostsAreAskedAtOnce) {
    // Each answer takes 1.2 s; asked one after another, 24 would take half a minute, and in
    // two waves at least 2.4 s.
    ScriptedServer srv([](tcp::socket& s) {
        std::this_thread::sleep_for(1200ms);
        ScriptedServer::write(s, ScriptedServer::reply(200, kDoc));
    });
    std::vector<std::string> urls(24, srv.url());
    std::vector<std::optional<std::string>> got;
    auto took = timed([&] { got = textsOf(fetchInfo(urls)); });
    EXPECT_LT(took, 2400ms);
    EXPECT_EQ(srv.connections(), 24);
    for (const auto& g : got) EXPECT_EQ(g, kDoc);
}

TEST(InfoRequest, RefusedAnswersAtOnce) {
    unsigned short port;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    std::optional<std::string> got = "x";
    auto took = timed(
        [&] { got = textOf(fetchInfo({"http://127.0.0.1:" + std::to_string(port) + "/zandolin"})[0]); });
    EXPECT_EQ(got, std::nullopt);
    EXPECT_LT(took, 1000ms);
}

// ---- the single port test of a probe ---------------------------------------------------

TEST(PortOpen, AcceptedConnectionIsClosedWithoutAByte) {
    std::atomic<int> bytes{-1};
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::string port = std::to_string(a.local_endpoint().port());
    std::thread peer([&] {
        tcp::socket s(io);
        a.accept(s);
        char buf[64];
        boost::system::error_code ec;
        std::size_t total = 0;
        // Until the far end closes: end of stream with nothing before it.
        while (!ec) total += s.read_some(asio::buffer(buf), ec);
        bytes = ec == asio::error::eof ? static_cast<int>(total) : -2;
    });
    EXPECT_TRUE(portOpen("127.0.0.1", port, 2s));
    peer.join();
    EXPECT_EQ(bytes.load(), 0);

    a.close();
    auto took = timed([&] { EXPECT_FALSE(portOpen("127.0.0.1", port, 2s)); });  // refused
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(portOpen("127.0.0.1", "", 2s));
    EXPECT_FALSE(portOpen("127.0.0.1", "http", 2s));
    EXPECT_FALSE(portOpen("127.0.0.1", "65536", 2s));
    EXPECT_FALSE(portOpen("not-an-address", port, 2s));
}

TEST(ScanContext, DeadlineAndStopFlagAreShared) {
    auto ctx = Context::withTimeout(10s);
    Context copy = ctx;
    EXPECT_FALSE(copy.done());
    ctx.cancel();
    EXPECT_TRUE(copy.cancelled());
    EXPECT_TRUE(copy.done());
    EXPECT_TRUE(Context(Context::Clock::now() - 1ms).done());
}

TEST(InfoRequest, AFullBodyLimitIsNotWaitedOn) {
    // 8192 bytes of a longer declared body, then silence: the judgement is made on those
    // 8192 bytes at once, not after the 2 s limit.
    const std::string exact = [] {
        std::string head = R"({"app":"zandolin","pad":")", tail = "\"}";
        return head + std::string(kInfoMaxBody - head.size() - tail.size(), 'x') + tail;
    }();
    ScriptedServer srv([&](tcp::socket& s) {
        ScriptedServer::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + exact);
        std::this_thread::sleep_for(2300ms);
    });
    std::optional<std::string> got;
    auto took = timed([&] { got = textOf(fetchInfo({srv.url()})[0]); });
    EXPECT_EQ(got, exact);
    EXPECT_LT(took, 1500ms);
}

TEST(InfoRequest, ARequestThatThrowsOnlyLeavesItsHostUnidentified) {
    // Each host's request runs on a task of its own; one that throws (memory ran out, and
    // stays out on that task) must not let the exception out, which would end the
    // process: that host is simply not identified, the others are.
    const std::vector<std::string> urls = {"http://a/", "http://b/", "http://c/", "http://d/"};
    auto got = fetchInfoWith(urls, [](const std::string& url) -> std::optional<InfoDoc> {
        if (url == "http://a/") zs::test::runOutOfMemory();
        if (url == "http://b/") throw std::runtime_error("scripted failure");
        if (url == "http://c/") throw 42;
        return readInfoDoc(kDoc);
    });
    EXPECT_EQ(textsOf(got),
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, kDoc}));
}

TEST(InfoRequest, ABodyThatCannotBeKeptEndsTheTransferAsAFailure) {
    // The body's keeper throws inside libcurl's callback: the exception must not cross
    // libcurl, and the request fails with a short text that needs no memory.
    struct Throwing final : zs::http::BodySink {
        bool outOfMemory;
        explicit Throwing(bool oom) : outOfMemory(oom) {}
        bool start(long, std::int64_t) override { return true; }
        bool data(std::string_view) override {
            if (outOfMemory) zs::test::runOutOfMemory();
            throw std::runtime_error("scripted failure");
        }
    };
    ScriptedServer srv([](tcp::socket& s) { ScriptedServer::write(s, ScriptedServer::reply(200, kDoc)); });
    for (bool oom : {true, false}) {
        Throwing sink(oom);
        zs::http::GetOptions opts;
        opts.noProxy = true;
        zs::http::GetResult r;
        try {
            r = zs::http::get(srv.url(), opts, sink);
        } catch (...) {
            zs::test::memoryBack();
            FAIL() << "an exception came out of the request";
        }
        zs::test::memoryBack();
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->kind, zs::ErrorKind::Io);
        EXPECT_EQ(r.err->text, oom ? "out of memory" : "body not kept");
    }
}

TEST(InfoDocument, NumbersBeyondTheDoubleRangeAreStillJSON) {
    const std::string digits400(400, '9');
    struct Case {
        std::string doc;
        bool ok;
        std::string embedded;  // the "info" value written back; empty: not checked
    } cases[] = {
        {R"({"app":"zandolin","n":1e400})", true, R"({"app":"zandolin","n":1.7976931348623157e+308})"},
        {R"({"app":"zandolin","n":-1E+400})", true, R"({"app":"zandolin","n":-1.7976931348623157e+308})"},
        {R"({"app":"zandolin","n":)" + digits400 + "}", true, ""},
        {R"({"app":"zandolin","n":[1e400,2.5e-400,0]})", true,
         R"({"app":"zandolin","n":[1.7976931348623157e+308,0.0,0]})"},
        {R"({"app":"zandolin","s":"1e400"})", true, R"({"app":"zandolin","s":"1e400"})"},
        // Still not JSON: a leading zero, a bare exponent, junk after the number.
        {R"({"app":"zandolin","n":01e400})", false, ""},
        {R"({"app":"zandolin","n":1e})", false, ""},
        {R"({"app":"zandolin","n":1e400x})", false, ""},
        {R"({"app":"zandolin","n":-})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(infoQualifies(200, c.doc), c.ok);
        if (!c.embedded.empty()) {
            EXPECT_EQ(zs::service::encodeJSON(toJSON(found("1.2.3.4", true, c.doc))),
                      R"({"ip":"1.2.3.4","adb":true,"info":)" + c.embedded + "}\n");
        }
    }
}

TEST(InfoDoc, ReadOnceWithTheFieldsThePageShows) {
    // Fields as the page's reader takes them: the last of repeated names, numbers and
    // true/false as their text, anything else empty; openOnBoot and overlay only when true.
    auto d = readInfoDoc(R"({"app":"zandolin","mode":"player","mode":"hotel","hotel":"Grand","room":104,)"
                         R"("account":{"x":1},"versionName":"2.4.1","versionCode":241,"openOnBoot":true,)"
                         R"("overlay":"true"})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->app, "zandolin");
    EXPECT_EQ(d->mode, "hotel");
    EXPECT_EQ(d->hotel, "Grand");
    EXPECT_EQ(d->room, "104");
    EXPECT_EQ(d->account, "");
    EXPECT_EQ(d->versionName, "2.4.1");
    EXPECT_EQ(d->versionCode, 241);
    EXPECT_TRUE(d->openOnBoot);
    EXPECT_FALSE(d->overlay);
    // The value keeps what the TV sent: both "mode" members, in place.
    EXPECT_EQ(d->value.dump(),
              R"({"app":"zandolin","mode":"player","mode":"hotel","hotel":"Grand","room":104,)"
              R"("account":{"x":1},"versionName":"2.4.1","versionCode":241,"openOnBoot":true,)"
              R"("overlay":"true"})");

    auto other = readInfoDoc(R"(["zandolin",{"mode":"hotel"}])");  // not an object: no fields
    ASSERT_TRUE(other);
    EXPECT_EQ(other->mode, "");
    EXPECT_EQ(readInfoDoc(R"({"versionCode":1.5})")->versionCode, std::nullopt);
    EXPECT_EQ(readInfoDoc(R"({"versionCode":99999999999999999999})")->versionCode, std::nullopt);
    EXPECT_FALSE(readInfoDoc("{\"app\":"));
}

namespace {
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}
}  // namespace

TEST(ParseRanges, TypedEntriesGiveTheirAddressesOrANamedRefusal) {
    struct Case {
        std::string typed;
        std::vector<Span> spans;  // empty: refused
        std::uint64_t total = 0;
        std::string reason = {}, entry = {};
    } cases[] = {
        {"10.77.1.20", {{v4(10, 77, 1, 20), v4(10, 77, 1, 20)}}, 1},
        // Commas, blanks and both together; the order typed does not matter.
        {"10.77.1.21, 10.77.1.20", {{v4(10, 77, 1, 20), v4(10, 77, 1, 21)}}, 2},
        {"10.77.1.20 10.77.1.22",
         {{v4(10, 77, 1, 20), v4(10, 77, 1, 20)}, {v4(10, 77, 1, 22), v4(10, 77, 1, 22)}},
         2},
        {" 10.77.1.20,,\t10.77.1.22\n",
         {{v4(10, 77, 1, 20), v4(10, 77, 1, 20)}, {v4(10, 77, 1, 22), v4(10, 77, 1, 22)}},
         2},
        // A block: its network and broadcast addresses are left out, down to a /30.
        {"10.20.0.0/22", {{v4(10, 20, 0, 1), v4(10, 20, 3, 254)}}, 1022},
        {"10.20.0.0/30", {{v4(10, 20, 0, 1), v4(10, 20, 0, 2)}}, 2},
        {"10.20.0.0/31", {{v4(10, 20, 0, 0), v4(10, 20, 0, 1)}}, 2},
        {"10.20.0.7/32", {{v4(10, 20, 0, 7), v4(10, 20, 0, 7)}}, 1},
        {"10.77.1.1/22",
         {{v4(10, 77, 0, 1), v4(10, 77, 3, 254)}},
         1022},  // this computer's address and prefix
        {"192.168.0.0/16", {{v4(192, 168, 0, 1), v4(192, 168, 255, 254)}}, 65534},
        // Ranges: whole addresses, the last field alone, blanks and an en dash around the dash.
        {"10.20.0.10-10.20.3.250", {{v4(10, 20, 0, 10), v4(10, 20, 3, 250)}}, 1009},
        {"10.20.3.10-250", {{v4(10, 20, 3, 10), v4(10, 20, 3, 250)}}, 241},
        {"10.20.3.10 - 20", {{v4(10, 20, 3, 10), v4(10, 20, 3, 20)}}, 11},
        {"10.20.3.10\xE2\x80\x93"
         "20",
         {{v4(10, 20, 3, 10), v4(10, 20, 3, 20)}},
         11},
        {"10.20.3.10-10", {{v4(10, 20, 3, 10), v4(10, 20, 3, 10)}}, 1},
        // Overlapping and touching entries count once.
        {"10.0.0.0/24, 10.0.0.100-10.0.1.10, 10.0.0.5", {{v4(10, 0, 0, 1), v4(10, 0, 1, 10)}}, 266},
        {"10.0.0.1-5, 10.0.0.6-9", {{v4(10, 0, 0, 1), v4(10, 0, 0, 9)}}, 9},
        {"10.0.0.1-5 10.0.0.3", {{v4(10, 0, 0, 1), v4(10, 0, 0, 5)}}, 5},
        // The other searchable blocks.
        {"172.31.255.254, 100.64.0.1, 169.254.3.4",
         {{v4(100, 64, 0, 1), v4(100, 64, 0, 1)},
          {v4(169, 254, 3, 4), v4(169, 254, 3, 4)},
          {v4(172, 31, 255, 254), v4(172, 31, 255, 254)}},
         3},
        // As many as one search takes, and one more.
        {"10.1.0.0-10.1.255.255", {{v4(10, 1, 0, 0), v4(10, 1, 255, 255)}}, 65536},
        {"10.1.0.0-10.1.255.255 10.2.0.0", {}, 0, "too many", "10.2.0.0"},
        {"10.0.0.0/15", {}, 0, "too many", "10.0.0.0/15"},
        {"10.0.0.0/8", {}, 0, "too many", "10.0.0.0/8"},
        {"10.1.0.0/16 10.1.0.0/16", {{v4(10, 1, 0, 1), v4(10, 1, 255, 254)}}, 65534},
        // Outside the blocks a search may dial, or partly outside.
        {"8.8.8.8", {}, 0, "not private", "8.8.8.8"},
        {"10.0.0.1, 127.0.0.1", {}, 0, "not private", "127.0.0.1"},
        {"224.0.0.1", {}, 0, "not private", "224.0.0.1"},
        {"255.255.255.255", {}, 0, "not private", "255.255.255.255"},
        {"0.0.0.0/24", {}, 0, "not private", "0.0.0.0/24"},
        {"172.32.0.1", {}, 0, "not private", "172.32.0.1"},
        {"100.128.0.1", {}, 0, "not private", "100.128.0.1"},
        {"10.255.255.250-11.0.0.5", {}, 0, "not private", "10.255.255.250-11.0.0.5"},
        {"192.168.0.0/15", {}, 0, "not private", "192.168.0.0/15"},
        // Malformed.
        {"10.0.0.012", {}, 0, "malformed", "10.0.0.012"},
        {"10.1.2.3-2", {}, 0, "ends before it starts", "10.1.2.3-2"},
        {"10.1.2.9-10.1.2.3", {}, 0, "ends before it starts", "10.1.2.9-10.1.2.3"},
        {"10.1.2.3-256", {}, 0, "malformed", "10.1.2.3-256"},
        {"10.1.2.3-", {}, 0, "malformed", "10.1.2.3-"},
        {"10.1.2.0/33", {}, 0, "malformed", "10.1.2.0/33"},
        {"10.1.2.0/024", {}, 0, "malformed", "10.1.2.0/024"},
        {"10.1.2.0/", {}, 0, "malformed", "10.1.2.0/"},
        {"10.1.2", {}, 0, "malformed", "10.1.2"},
        {"tv-204.local", {}, 0, "malformed", "tv-204.local"},
        {"10.1.2.3-10.1.2.4-10.1.2.5", {}, 0, "malformed", "10.1.2.3-10.1.2.4-10.1.2.5"},
        {"fd00::1", {}, 0, "malformed", "fd00::1"},
        {"", {}, 0, "malformed", ""},
        {" , ", {}, 0, "malformed", ""},
        {"10.0.0.1 " + std::string(100, 'x'), {}, 0, "malformed", std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        auto r = parseRanges(c.typed);
        if (c.spans.empty()) {
            ASSERT_FALSE(r) << c.typed;
            EXPECT_EQ(r.error().reason, c.reason) << c.typed;
            EXPECT_EQ(r.error().entry, c.entry) << c.typed;
            continue;
        }
        ASSERT_TRUE(r) << c.typed << ": " << r.error().reason << " " << r.error().entry;
        EXPECT_EQ(r->spans, c.spans) << c.typed;
        EXPECT_EQ(r->total, c.total) << c.typed;
    }
}

TEST(OwnNets, TheComputersNetworksWithTheirRealPrefixes) {
    auto addr = [](std::array<std::uint8_t, 4> b, int prefix) {
        zs::platform::IfAddr a;
        std::copy(b.begin(), b.end(), a.bytes.begin());
        a.prefix = prefix;
        return a;
    };
    zs::platform::IfAddr mapped;
    mapped.v6 = true;
    mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9};
    mapped.prefix = 120;
    const std::vector<zs::platform::NetIf> ifs = {
        {"eth0", true, false, {addr({10, 77, 0, 1}, 22), addr({10, 77, 1, 5}, 22), addr({8, 8, 4, 4}, 24)}},
        {"wlan0", true, false, {addr({10, 9, 3, 7}, 8), addr({169, 254, 10, 20}, 16), mapped}},
        {"down0", false, false, {addr({192, 168, 50, 2}, 24)}},
        {"lo", true, true, {addr({127, 0, 0, 1}, 8)}},
        {"p2p", true, false, {addr({172, 16, 0, 9}, 32)}},
    };
    const auto nets = ownNets(ifs);
    std::vector<std::tuple<std::string, std::uint64_t, std::string>> got;
    for (const auto& n : nets) got.emplace_back(n.cidr, n.addresses, n.address);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
                       {"10.77.0.0/22", 1022, "10.77.0.1"},
                       {"10.9.0.0/16", 65534, "10.9.3.7"},  // a /8 is offered as the /16 around the address
                       {"169.254.0.0/16", 65534, "169.254.10.20"},
                       {"192.168.7.0/24", 254, "192.168.7.9"},  // ::ffff:192.168.7.9/120
                       // not 172.16.0.9/32: a point-to-point link has no other host
                   }));
}
