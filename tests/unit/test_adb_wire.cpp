// Framing and dialling over real loopback sockets: a peer thread plays scripted
// bytes, so deadlines, short reads and the bytes on the wire are the real ones.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "adb/internal.hpp"
#include "common/text.hpp"

using namespace zs;
using namespace zs::adb;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts one connection on a free loopback port and runs script on it.
class Peer {
   public:
    explicit Peer(std::function<void(tcp::socket&)> script, bool v6 = false)
        : acc_(ioc_, tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0)) {
        th_ = std::thread([this, script] {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acc_.accept(s, ec);
            if (!ec) script(s);
        });
    }
    ~Peer() {
        // Wake an accept that never got its client: the script then runs on a
        // connection that is already closed and ends at once.
        {
            boost::system::error_code ec;
            asio::io_context ioc;
            tcp::socket poke(ioc);
            poke.connect(acc_.local_endpoint(), ec);
        }
        th_.join();
    }
    std::string port() const { return std::to_string(acc_.local_endpoint().port()); }

   private:
    asio::io_context ioc_;
    tcp::acceptor acc_;
    std::thread th_;
};

std::array<std::uint8_t, 24> header(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, std::uint32_t len,
                                    std::uint32_t sum = 0, std::uint32_t magic = 0) {
    std::array<std::uint8_t, 24> h{};
    const std::uint32_t w[6] = {cmd, a0, a1, len, sum, magic};
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b)
            h[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(w[i] >> (8 * b));
    return h;
}

void writeAll(tcp::socket& s, const void* p, std::size_t n) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(p, n), ec);
}

// Reads until the client closes; returns what arrived.
std::vector<std::uint8_t> drain(tcp::socket& s) {
    std::vector<std::uint8_t> all;
    std::array<std::uint8_t, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) return all;
    }
}

std::unique_ptr<Transport> connect(const Peer& p) {
    auto s = connectTcp("127.0.0.1", p.port(), 5s);
    EXPECT_TRUE(s);
    return s ? framedTransport(std::move(*s)) : nullptr;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(AdbFraming, Checksum) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(checksum(abc), 294u);
    EXPECT_EQ(checksum({}), 0u);
    std::vector<std::uint8_t> ff(16'843'010, 0xFF);  // 255 * that many bytes is just over 2^32
    EXPECT_EQ(checksum(ff), static_cast<std::uint32_t>(255ull * ff.size()));
}

TEST(AdbDial, JoinHostPort) {
    const std::vector<std::array<std::string, 3>> cases = {
        {"192.168.1.20", "5555", "192.168.1.20:5555"},
        {"2001:db8::5", "5555", "[2001:db8::5]:5555"},
        {"fe80::1%eth0", "15555", "[fe80::1%eth0]:15555"},
        {"tv.local", "", "tv.local:"},
    };
    for (const auto& [host, port, want] : cases) EXPECT_EQ(zs::joinHostPort(host, port), want);
}

TEST(AdbFraming, SendWritesHeaderAndPayloadAsOneMessage) {
    std::vector<std::uint8_t> got;
    {
        Peer peer([&](tcp::socket& s) { got = drain(s); });
        auto c = connect(peer);
        const std::uint8_t abc[] = {'a', 'b', 'c'};
        ASSERT_FALSE(c->send(kWRTE, 5, 6, abc));
        ASSERT_FALSE(c->send(kOKAY, 1, 2, {}));
        c->close();
    }
    auto want = header(kWRTE, 5, 6, 3, 294, ~kWRTE);
    std::vector<std::uint8_t> expect(want.begin(), want.end());
    expect.insert(expect.end(), {'a', 'b', 'c'});
    auto okay = header(kOKAY, 1, 2, 0, 0, ~kOKAY);
    expect.insert(expect.end(), okay.begin(), okay.end());
    EXPECT_EQ(got, expect);
}

TEST(AdbFraming, ReceiveTable) {
    struct Case {
        const char* what;
        std::function<void(tcp::socket&)> script;
        bool ok;
        std::size_t size;
        std::string err;
    };
    const std::uint32_t limit = kMaxPayloadAccepted;
    const std::vector<Case> cases = {
        {"empty payload",
         [](tcp::socket& s) {
             auto h = header(kOKAY, 3, 4, 0, 0, ~kOKAY);
             writeAll(s, h.data(), h.size());
             drain(s);
         },
         true, 0, ""},
        {"wrong checksum and magic accepted",
         [](tcp::socket& s) {
             auto h = header(kWRTE, 3, 4, 5, 12345, 678);
             writeAll(s, h.data(), h.size());
             writeAll(s, "hello", 5);
             drain(s);
         },
         true, 5, ""},
        {"payload of exactly 16 MiB",
         [](tcp::socket& s) {
             auto h = header(kWRTE, 3, 4, kMaxPayloadAccepted);
             writeAll(s, h.data(), h.size());
             std::vector<std::uint8_t> body(kMaxPayloadAccepted, 0x5A);
             writeAll(s, body.data(), body.size());
             drain(s);
         },
         true, limit, ""},
        {"payload one byte over the limit",
         [](tcp::socket& s) {
             auto h = header(kWRTE, 3, 4, kMaxPayloadAccepted + 1);
             writeAll(s, h.data(), h.size());
             drain(s);  // no payload follows: the reader must not wait for it
         },
         false, 0, "adb: payload too large (16777217)"},
        {"peer closes after 10 header bytes",
         [](tcp::socket& s) {
             auto h = header(kOKAY, 3, 4, 0);
             writeAll(s, h.data(), 10);
         },
         false, 0, "adb: unexpected end of stream"},
        {"peer closes inside the payload",
         [](tcp::socket& s) {
             auto h = header(kWRTE, 3, 4, 100);
             writeAll(s, h.data(), h.size());
             writeAll(s, "only this", 9);
         },
         false, 0, "adb: unexpected end of stream"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Peer peer(tc.script);
        auto c = connect(peer);
        const auto t0 = std::chrono::steady_clock::now();
        auto m = c->recv(20s);
        EXPECT_LT(seconds(std::chrono::steady_clock::now() - t0), 15.0)
            << "no case may wait for its time-out";
        ASSERT_EQ(bool(m), tc.ok) << (m ? "" : m.error().text);
        if (m) {
            EXPECT_EQ(m->data.size(), tc.size);
            EXPECT_EQ(m->arg0, 3u);
            EXPECT_EQ(m->arg1, 4u);
        } else {
            EXPECT_EQ(m.error().text, tc.err);
        }
        c->close();
    }
}

TEST(AdbFraming, OneDeadlineCoversHeaderAndPayload) {
    // Header after 1.0 s, payload after 2.2 s, time-out 1.6 s: separate deadlines per
    // read would both be met; one deadline for the whole message is not.
    Peer peer([](tcp::socket& s) {
        std::this_thread::sleep_for(1000ms);
        auto h = header(kWRTE, 1, 1, 4);
        writeAll(s, h.data(), h.size());
        std::this_thread::sleep_for(1200ms);
        writeAll(s, "late", 4);
        drain(s);
    });
    auto c = connect(peer);
    const auto t0 = std::chrono::steady_clock::now();
    auto m = c->recv(1600ms);
    const double took = seconds(std::chrono::steady_clock::now() - t0);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrorKind::Timeout)) << m.error().text;
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 2.1);
    // The rest of that message is still on the wire: reading on would be out of step.
    auto next = c->recv(3s);
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().text.find("out of step"), std::string::npos) << next.error().text;
    c->close();
}

TEST(AdbFraming, TimeoutBetweenMessagesKeepsTheConnectionUsable) {
    Peer peer([](tcp::socket& s) {
        std::this_thread::sleep_for(800ms);
        auto h = header(kOKAY, 1, 2, 0);
        writeAll(s, h.data(), h.size());
        drain(s);
    });
    auto c = connect(peer);
    auto first = c->recv(100ms);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ErrorKind::Timeout));
    auto second = c->recv(10s);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->cmd, kOKAY);
    c->close();
}

TEST(AdbFraming, AfterTheEndOfTheStreamEveryReadFailsAtOnce) {
    // The TV takes one message and drops the connection (a reset, as a daemon that goes
    // away with our bytes unread). The computer goes on as a reader of device facts does:
    // a write for the next stream, then a wait; each write and each wait ends at once,
    // not at its deadline.
    Peer peer([](tcp::socket& s) {
        auto h = header(kOKAY, 1, 2, 0);
        writeAll(s, h.data(), h.size());
        std::array<std::uint8_t, 24 + 8> open{};
        boost::system::error_code ec;
        asio::read(s, asio::buffer(open), ec);
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
    });
    auto c = connect(peer);
    auto first = c->recv(10s);
    ASSERT_TRUE(first) << first.error().text;
    const std::array<std::uint8_t, 8> service{'s', 'h', 'e', 'l', 'l', ':', 'x', 0};
    for (std::uint32_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE("stream " + std::to_string(id));
        const auto t0 = std::chrono::steady_clock::now();
        auto sent = c->send(kOPEN, id, 0, service);
        const double sending = seconds(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(sending, 5.0) << (sent ? sent->text : "sent");
        if (id > 1) {
            EXPECT_TRUE(sent.has_value()) << "a write after the end fails";
        }
        std::this_thread::sleep_for(200ms);  // the reset is back before the next wait
        const auto t1 = std::chrono::steady_clock::now();
        auto m = c->recv(20s);
        const double took = seconds(std::chrono::steady_clock::now() - t1);
        ASSERT_FALSE(m);
        EXPECT_FALSE(m.error().is(ErrorKind::Timeout)) << m.error().text;
        EXPECT_LT(took, 5.0) << m.error().text;
    }
    c->close();
}

TEST(AdbDial, HandshakeOnTheWireForIPv4AndIPv6) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    const std::vector<std::uint8_t> want = {0x43, 0x4E, 0x58, 0x4E, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10,
                                            0x00, 0x07, 0x00, 0x00, 0x00, 0x32, 0x02, 0x00, 0x00, 0xBC, 0xB1,
                                            0xA7, 0xB1, 0x68, 0x6F, 0x73, 0x74, 0x3A, 0x3A, 0x00};
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        std::vector<std::uint8_t> hello;
        auto script = [&](tcp::socket& s) {
            hello.resize(31);
            boost::system::error_code ec;
            asio::read(s, asio::buffer(hello), ec);
            const char banner[] = "device::ro.product.model=T\0\0";
            auto h = header(kCNXN, 0x01000000, 262144, sizeof banner - 1);
            writeAll(s, h.data(), h.size());
            writeAll(s, banner, sizeof banner - 1);
            drain(s);
        };
        std::unique_ptr<Peer> peer;
        try {
            peer = std::make_unique<Peer>(script, v6);
        } catch (const boost::system::system_error&) {
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        auto conn = dialWith(v6 ? "::1" : "127.0.0.1", peer->port(), *key, {}, 5s, DialTimeouts{});
        ASSERT_TRUE(conn) << conn.error().text;
        EXPECT_EQ((*conn)->banner(), "device::ro.product.model=T");
        EXPECT_EQ((*conn)->maxPay(), 262144);
        EXPECT_EQ((*conn)->nextId(), 1u);
        (*conn)->Close();
        peer.reset();
        EXPECT_EQ(hello, want);
    }
}

TEST(AdbDial, RefusedAndBadPorts) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    std::string freePort;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        freePort = std::to_string(a.local_endpoint().port());
    }
    for (const std::string& port : {freePort, std::string(""), std::string("adb"), std::string("0"),
                                    std::string("65536"), std::string("5555x")}) {
        SCOPED_TRACE("port '" + port + "'");
        const auto t0 = std::chrono::steady_clock::now();
        auto r = dialWith("127.0.0.1", port, *key, {}, 5s, DialTimeouts{});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::Refused));
        EXPECT_EQ(r.error().text, "REFUSED");
        EXPECT_LT(seconds(std::chrono::steady_clock::now() - t0), 2.5) << "refusal comes at once";
    }
}

TEST(AdbDial, SilentTvTimesOutAndClosesTheSocket) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    std::vector<std::uint8_t> seen;
    {
        Peer peer([&](tcp::socket& s) { seen = drain(s); });  // returns when we close
        const auto t0 = std::chrono::steady_clock::now();
        auto r = dialWith("127.0.0.1", peer.port(), *key, {}, 5s, DialTimeouts{3s, 700ms});
        const double took = seconds(std::chrono::steady_clock::now() - t0);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().text;
        EXPECT_GE(took, 0.6);
        EXPECT_LT(took, 5.0);
    }  // the peer thread ends only because Dial closed its socket
    EXPECT_EQ(seen.size(), 31u);
}
