// The TCP sweep: one thread, a number of slots, each dialing one address on every port of
// the plan at once, with one timer. A slot starts its next address only once its connects
// and its timer have all finished, so the sockets in flight never exceed slots × ports; with
// a pace, the slot's timer first waits for the address's turn.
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
    Sweep(const Context& ctx, const SweepPlan& plan) : ctx_(ctx), plan_(plan) {
        for (const auto& s : plan_.spans) total_ += std::uint64_t{s.last} - s.first + 1;
        if (plan_.pace > 0)
            step_ = std::chrono::duration_cast<Context::Clock::duration>(
                std::chrono::duration<double>(1.0 / plan_.pace));
    }

    void run() {
        if (plan_.ports.empty() || total_ == 0 || plan_.slots == 0) return;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(plan_.slots, total_));
        slots_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>(io_, plan_.ports.size()));
        paceAt_ = Context::Clock::now() - step_;
        for (auto& s : slots_) next(*s);
        // Every timer ends by the deadline, so the context runs out of work by then; a
        // stop ends every attempt in flight, and every wait for a turn, at once.
        runUntil(io_, ctx_.deadline(), ctx_.token(), [this] { stopAll(); });
    }

   private:
    struct Slot {
        Slot(asio::io_context& io, std::size_t ports) : timer(io) {
            socks.reserve(ports);
            for (std::size_t i = 0; i < ports; ++i) socks.emplace_back(io);
        }
        std::vector<tcp::socket> socks;
        asio::steady_timer timer;
        std::uint32_t addr = 0;
        unsigned open = 0;
        int outstanding = 0;  // handlers still to run
        int connecting = 0;   // of them, connects
    };

    // The next address and its place, or nothing when every address has had its turn.
    std::optional<std::uint32_t> take() {
        while (span_ < plan_.spans.size()) {
            const Span& s = plan_.spans[span_];
            const std::uint64_t a = std::uint64_t{s.first} + inSpan_;
            if (a <= s.last) {
                ++inSpan_;
                return static_cast<std::uint32_t>(a);
            }
            ++span_;
            inSpan_ = 0;
        }
        return std::nullopt;
    }

    // Gives the slot its next address. Addresses whose attempts can only fail (the context
    // has ended) are passed over at once, and not reported.
    void next(Slot& s) {
        for (;;) {
            auto a = take();
            if (!a) return;
            if (ctx_.done()) continue;
            s.addr = *a;
            s.open = 0;
            if (step_.count() > 0) {
                // This address's turn: one step after the one before, never in the past.
                const auto now = Context::Clock::now();
                paceAt_ = std::max(paceAt_, now - step_) + step_;
                if (paceAt_ > now) {
                    s.outstanding = 1;
                    s.timer.expires_at(std::min(paceAt_, ctx_.deadline()));
                    s.timer.async_wait([this, &s](const boost::system::error_code& e) {
                        s.outstanding = 0;
                        if (e || ctx_.done()) {
                            next(s);
                            return;
                        }
                        if (!dial(s)) next(s);
                    });
                    return;
                }
            }
            if (dial(s)) return;
        }
    }

    // Starts the slot's connects; false when not one socket could be had.
    bool dial(Slot& s) {
        const asio::ip::address_v4 addr(s.addr);
        int started = 0;
        for (std::size_t i = 0; i < s.socks.size(); ++i) {
            boost::system::error_code ec;
            s.socks[i].open(tcp::v4(), ec);
            if (ec) continue;
            ++started;
            s.socks[i].async_connect(tcp::endpoint(addr, plan_.ports[i]),
                                     [this, &s, i](const boost::system::error_code& e) {
                                         if (!e && s.socks[i].is_open()) s.open |= 1u << i;
                                         closeSock(s.socks[i]);  // nothing is written or read
                                         if (--s.connecting == 0) s.timer.cancel();
                                         finish(s);
                                     });
        }
        if (started == 0) return false;
        s.connecting = started;
        s.outstanding = started + 1;
        s.timer.expires_at(std::min(Context::Clock::now() + plan_.connectTimeout, ctx_.deadline()));
        s.timer.async_wait([this, &s](const boost::system::error_code& e) {
            if (!e)
                for (auto& sock : s.socks) closeSock(sock);  // time is up: abort the connects
            finish(s);
        });
        return true;
    }

    void finish(Slot& s) {
        if (--s.outstanding != 0) return;
        if (plan_.done && !ctx_.cancelled()) plan_.done(s.addr, s.open);
        next(s);
    }

    static void closeSock(tcp::socket& sock) {
        boost::system::error_code ignored;
        sock.close(ignored);
    }

    void stopAll() {
        for (auto& s : slots_) {
            if (s->outstanding == 0) continue;
            for (auto& sock : s->socks) closeSock(sock);
            s->timer.cancel();
        }
    }

    asio::io_context io_{1};
    const Context& ctx_;
    const SweepPlan& plan_;
    std::uint64_t total_ = 0;
    std::size_t span_ = 0;
    std::uint64_t inSpan_ = 0;
    Context::Clock::duration step_{0};
    Context::Clock::time_point paceAt_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace

void sweep(const Context& ctx, const SweepPlan& plan) { Sweep(ctx, plan).run(); }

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
    auto p = parsePort(port);
    // An unusable port makes every attempt fail: none is made.
    if (nets.empty() || !p) return {};
    SweepPlan plan;
    for (const Net& n : nets) {
        const std::uint32_t base =
            std::uint32_t{n[0]} << 24 | std::uint32_t{n[1]} << 16 | std::uint32_t{n[2]} << 8;
        plan.spans.push_back(Span{base + 1, base + 254});
    }
    plan.ports = {*p};
    std::vector<std::string> found;
    plan.done = [&found](std::uint32_t a, unsigned open) {
        if (open) found.push_back(v4Text(a));
    };
    sweep(ctx, plan);
    return found;
}

}  // namespace zs::discovery
