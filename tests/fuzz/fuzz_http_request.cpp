// Bytes from a local client, read by the page's server over a real loopback connection,
// through the host check, the API guard and the route table. The API handlers are
// stand-ins that only record what reached them (the real ones sweep networks and dial
// TVs); the page folder is the real one. Whatever the client sends, the server answers
// with status lines only, closes the connection once the client has finished, and lets
// no request past the guards that should not pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "service/endpoints.hpp"
#include "service/guards.hpp"
#include "service/server.hpp"

using namespace zs::service;

namespace {

// The port the host check expects: the page's default one, so that the seeds' Host
// headers pass it whatever port the listener got.
constexpr std::int64_t kPagePort = kDefaultUiPort;

struct Reached {
    std::mutex mu;
    int count = 0;
    bool wrong = false;
};

class Service {
   public:
    Service() {
        auto s = Server::bindAnyPort();
        if (!s) __builtin_trap();
        server_ = std::move(*s);
        port_ = static_cast<std::uint16_t>(server_->port());
        Router r;
        auto api = [&](const char* path, bool decodesBody) {
            r.handle(path, guarded(activity_, [this, decodesBody](const Request& q, Response& res) {
                         record(q);
                         if (decodesBody) {
                             const IPBody b = decodeIPBody(q.body);
                             res.body = b.ip;
                         }
                         res.set("Content-Type", "application/json");
                     }));
        };
        r.fallback(pageFolder());
        r.handle("/api/hello", guarded(activity_, [this](const Request& q, Response& res) {
                     record(q);
                     helloHandler(q, res);
                 }));
        api("/api/scan", false);
        api("/api/probe", true);
        api("/api/start", true);
        api("/api/stop", true);
        api("/api/jobs", false);
        api("/api/latest", false);
        api("/api/quit", false);
        router_ = std::move(r);
        Handler h = hostOnly(kPagePort, [this](const Request& q, Response& res) { router_(q, res); });
        thread_ = std::jthread([this, h](std::stop_token st) { server_->serve(h, st); });
    }

    std::uint16_t port() const { return port_; }
    Reached reached;

   private:
    // An API handler is reached only by a POST to the page's own host with "X-Setup: 1"
    // and, when there is an Origin, the page's own.
    void record(const Request& q) {
        const std::string* xs = q.header("x-setup");
        const std::string* origin = q.header("origin");
        const bool ok = hostAllowed(q.host, kPagePort) && q.method == "POST" && xs && *xs == "1" &&
                        (!origin || *origin == "http://" + q.host) && q.body.size() <= kMaxBodyRead;
        std::lock_guard lk(reached.mu);
        ++reached.count;
        if (!ok) reached.wrong = true;
    }

    Activity activity_;
    Router router_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::jthread thread_;  // last: stopped and joined first
};

Service& service() {
    static Service s;
    return s;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return -1;  // replies stay unread while this is written
    Service& svc = service();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) __builtin_trap();
    // Only a guard against a hung server: the reply ends once the server closes.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(svc.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
    const bool sent = writeAll(fd, data, size);  // the server may close early on a bad request
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[8192];
    for (;;) {
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) __builtin_trap();  // the server hung
        if (k < 0) break;  // a reset: the server closed with part of the request unread
        if (k == 0) break;
        reply.append(buf, static_cast<std::size_t>(k));
    }
    ::close(fd);
    (void)sent;
    // Every reply begins with a status line.
    if (!reply.empty() && reply.rfind("HTTP/", 0) != 0) __builtin_trap();
    std::lock_guard lk(svc.reached.mu);
    if (svc.reached.wrong) __builtin_trap();
    return 0;
}
