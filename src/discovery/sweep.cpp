// The TCP sweep: one thread, kSweepSlots asynchronous connects in flight, each with
// its own timer. A slot starts its next host only once both its connect and its timer
// have finished, so the number of sockets in flight never exceeds the slot count.
#include <algorithm>
#include <boost/asio.hpp>

#include "common/asio_run.hpp"
#include "common/number.hpp"
#include "discovery/discovery.hpp"

namespace zs::discovery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class Sweep {
   public:
    Sweep(const Context& ctx, std::vector<Net> nets, std::optional<std::uint16_t> port)
        : ctx_(ctx), nets_(std::move(nets)), port_(port), total_(nets_.size() * 254) {}

    std::vector<std::string> run() {
        std::size_t n = std::min(kSweepSlots, total_);
        slots_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>(io_));
        for (auto& s : slots_) next(*s);
        // Every timer ends by the deadline, so the context runs out of work by then; a
        // stop ends every attempt in flight at once.
        runUntil(io_, ctx_.deadline(), ctx_.token(), [this] { stopAll(); });
        return std::move(found_);
    }

   private:
    struct Slot {
        explicit Slot(asio::io_context& io) : sock(io), timer(io) {}
        tcp::socket sock;
        asio::steady_timer timer;
        std::string host;
        int outstanding = 0;  // connect and timer handlers still to run
    };

    // Starts the slot's next host. Hosts whose attempt can only fail (the context has
    // ended, the port is unusable, no socket) are passed over at once.
    void next(Slot& s) {
        while (nextHost_ < total_) {
            std::size_t i = nextHost_++;
            const Net& net = nets_[i / 254];
            asio::ip::address_v4 addr(asio::ip::address_v4::bytes_type{
                net[0], net[1], net[2], static_cast<std::uint8_t>(i % 254 + 1)});
            if (!port_ || ctx_.done()) continue;
            boost::system::error_code ec;
            s.sock.open(tcp::v4(), ec);
            if (ec) continue;
            s.host = addr.to_string();
            s.outstanding = 2;
            s.timer.expires_at(std::min(Context::Clock::now() + kSweepConnectTimeout, ctx_.deadline()));
            s.timer.async_wait([this, &s](const boost::system::error_code& e) {
                if (!e) closeSock(s);  // time is up: abort the connect
                finish(s);
            });
            s.sock.async_connect(tcp::endpoint(addr, *port_), [this, &s](const boost::system::error_code& e) {
                if (!e && s.sock.is_open()) found_.push_back(s.host);
                closeSock(s);  // nothing is written or read
                s.timer.cancel();
                finish(s);
            });
            return;
        }
    }

    void finish(Slot& s) {
        if (--s.outstanding == 0) next(s);
    }

    static void closeSock(Slot& s) {
        boost::system::error_code ignored;
        s.sock.close(ignored);
    }

    void stopAll() {
        for (auto& s : slots_) {
            if (s->outstanding == 0) continue;
            closeSock(*s);
            s->timer.cancel();
        }
    }

    asio::io_context io_{1};
    const Context& ctx_;
    std::vector<Net> nets_;
    std::optional<std::uint16_t> port_;
    std::size_t total_;
    std::size_t nextHost_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::string> found_;
};

}  // namespace

bool portOpen(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    auto p = parsePort(port);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!p || ec) return false;
    asio::io_context io{1};
    tcp::socket sock(io);
    bool open = false;
    sock.async_connect(tcp::endpoint(addr, *p),
                       [&](const boost::system::error_code& e) { open = !e && sock.is_open(); });
    runUntil(io, std::chrono::steady_clock::now() + timeout, {}, [&] { sock.close(ec); });
    sock.close(ec);
    return open;
}

std::vector<std::string> scanPort(const Context& ctx, std::string_view port) {
    auto nets = localNets();
    if (nets.empty()) return {};
    return Sweep(ctx, std::move(nets), parsePort(port)).run();
}

}  // namespace zs::discovery
