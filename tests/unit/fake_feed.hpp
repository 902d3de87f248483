#pragma once
// A scripted release feed for unit tests: a loopback HTTP server whose replies a handler
// writes as raw bytes, and a release (version.json and its package) that a test changes
// between calls. It counts the requests it was sent.
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/feed.hpp"

namespace zs::test {

using namespace std::chrono_literals;
using provisioning::FeedConfig;
namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback HTTP/1.0-style server: one request per connection, the reply written by
// a handler as raw bytes (so it can lie about lengths or stop half-way), then closed.
class FakeFeed {
   public:
    using Handler = std::function<std::string(const std::string& target)>;

    explicit FakeFeed(Handler h)
        : handler_(std::move(h)), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acc_.local_endpoint().port();
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeFeed() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);  // wakes accept
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    FeedConfig config() const {
        FeedConfig c;
        c.versionURL = base() + "/download/version.json";
        c.infoLimit = 10s;
        c.downloadLimit = 20s;
        return c;
    }
    int count(const std::string& prefix) {
        std::lock_guard lk(mu_);
        int n = 0;
        for (auto& t : targets_) n += t.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> targets() {
        std::lock_guard lk(mu_);
        return targets_;
    }
    std::atomic<int> stallMs{0};  // after each reply, keep the connection open this long

    void setHandler(Handler h) {
        std::lock_guard lk(mu_);
        handler_ = std::move(h);
    }

   private:
    void loop() {
        while (!stop_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acc_.accept(s, ec);
            if (ec || stop_) continue;
            std::string buf;
            auto n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
            if (ec) continue;
            std::string line = buf.substr(0, buf.find("\r\n"));
            auto a = line.find(' '), b = line.rfind(' ');
            std::string target = line.substr(a + 1, b - a - 1);
            (void)n;
            Handler h;
            {
                std::lock_guard lk(mu_);
                targets_.push_back(target);
                h = handler_;
            }
            asio::write(s, asio::buffer(h(target)), ec);
            // A stalled feed: the connection stays open, silent, until the stall ends or
            // the server is torn down.
            for (int ms = stallMs.load(); ms > 0 && !stop_; ms -= 10) std::this_thread::sleep_for(10ms);
            s.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acc_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> targets_;
};

inline std::string reply(int status, const std::string& body, bool withLength = true,
                  const std::string& extra = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra;
    if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

inline std::string sha256Hex(const std::string& data, bool upper = false) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

inline std::string apkBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A feed whose version.json and package can be changed between calls.
struct Release {
    std::int64_t code = 300;
    std::string apk = apkBytes(300'000, 1);
    std::string digest;  // empty: the right one
    std::string query = "?src=app&from=src=app";
    int packageStatus = 200;
    bool noLength = false;
    size_t breakAfter = 0;  // declare the full length, send this many bytes, close

    FakeFeed::Handler handler(FakeFeed*& self) {
        return [this, &self](const std::string& target) -> std::string {
            if (target == "/download/version.json") {
                std::string d = digest.empty() ? sha256Hex(apk) : digest;
                return reply(200, "{\"versionCode\":" + std::to_string(code) + ",\"versionName\":\"v" +
                                      std::to_string(code) + "\",\"url\":\"" + self->base() + "/apk" + query +
                                      "\",\"sha256\":\"" + d + "\"}");
            }
            if (target.rfind("/apk", 0) == 0) {
                if (packageStatus != 200) return reply(packageStatus, "nope");
                if (breakAfter)
                    return reply(200, apk.substr(0, breakAfter), false,
                                 "Content-Length: " + std::to_string(apk.size()) + "\r\n");
                return reply(200, apk, !noLength);
            }
            return reply(404, "not here");
        };
    }
};

}  // namespace zs::test
