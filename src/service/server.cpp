#include "service/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/asio_run.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "service/reply.hpp"

namespace zs::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bodies are only ever decoded up to kMaxBodyRead; a larger one is still drained so the
// connection stays in step, up to this bound, beyond which the request is answered from
// what arrived and the connection closed.
constexpr std::uint64_t kBodyDrainLimit = 1 << 20;
// A local program must not hold the service's tasks and descriptors for ever: every
// wait is bounded, and so is the number of connections.
constexpr std::chrono::seconds kKeepAliveIdle{60};  // the page asks every second
constexpr std::chrono::seconds kBodyTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::size_t kMaxConnections = 64;
// A reply's write or a next request's read that takes longer than this is a client holding
// the connection rather than using it (the page's requests and replies take milliseconds).
constexpr std::chrono::seconds kStallGrace{1};
// A keep-alive connection that has been answered more than once and waits less than this is
// in use (the page asks every second) and does not give way to a newcomer.
constexpr std::chrono::seconds kKeepGrace{5};

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits the request target into path and, for an absolute target, its authority.
void splitTarget(std::string_view target, std::string& path, std::string* authority) {
    std::string_view rest = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithFold(rest, scheme)) {
            rest.remove_prefix(scheme.size());
            size_t slash = rest.find_first_of("/?#");
            if (authority) *authority = std::string(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    size_t q = rest.find_first_of("?#");
    std::string_view p = rest.substr(0, q);
    path = p.empty() ? "/" : percentDecode(p);
}

using Message = http::request<http::string_body>;

// What the accept loop knows of a connection, to choose which one gives way when the
// connections are at their limit: what it is doing, since when, and whether it has ever
// been answered. Written by the connection's task, read by the accept loop.
enum class Phase : int {
    Reading,   // a request is arriving (from the accept on, for the first one)
    Idle,      // a keep-alive connection waits for its next request
    Handling,  // the request is complete and being answered
    Writing,   // the reply is being written
};

struct ConnState {
    std::stop_source stop;
    std::atomic<Phase> phase{Phase::Reading};
    std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};  // of the phase
    std::atomic<unsigned> answered{0};                                       // replies written to the end
    std::atomic<bool> ended{false};

    void enter(Phase p) {
        since = Clock::now().time_since_epoch().count();
        phase = p;
    }
};

// How a request read ended.
struct Incoming {
    enum { Request, Bad, Gone } end = Gone;
    Message msg;
    bool closeAfter = false;  // the connection cannot go on after the reply
};

bool isParseError(const boost::system::error_code& ec) {
    // The parser's own category holds malformed input, and also the peer's end.
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One connection: its own io_context and socket, every wait bounded by a deadline and by
// the connection's stop (raised by the server's stop, or by the accept loop to make room).
class Connection {
   public:
    Connection(asio::io_context& ioc, tcp::socket& sock, ConnState& state)
        : ioc_(ioc), sock_(sock), state_(state), stop_(state.stop.get_token()) {}

    void serve(const Handler& handler) {
        boost::system::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        for (bool first = true;; first = false) {
            Incoming in = readRequest(first);
            if (in.end == Incoming::Gone) break;
            if (in.end == Incoming::Bad) {
                // Out of step with the client: say so where a status line can be sent, then close.
                Response res;
                refuse(res, 400, "bad request");
                Message bad;
                bad.version(11);
                bad.keep_alive(false);
                writeReply(bad, res);
                break;
            }
            Response res;
            Request req = makeRequest(in.msg);
            state_.enter(Phase::Handling);
            handleWatched(handler, req, res);
            if (in.closeAfter) in.msg.keep_alive(false);
            if (!writeReply(in.msg, res) || !in.msg.keep_alive()) break;
        }
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

   private:
    // Runs one started operation until it ends, the deadline passes or the connection stops.
    bool await(Clock::time_point deadline, const boost::system::error_code& result, const bool& done) {
        runUntil(ioc_, deadline, stop_, [this] {
            boost::system::error_code ignored;
            sock_.cancel(ignored);
        });
        return done && !result;
    }

    // Waits for the first byte of a next request: a keep-alive connection for
    // kKeepAliveIdle, a new one for the header limit (its header clock starts then).
    bool waitForRequest(bool first) {
        boost::system::error_code ec;
        bool done = false;
        if (!first) state_.enter(Phase::Idle);  // a new connection's request is due from its accept on
        sock_.async_read_some(buf_.prepare(4096), [&](boost::system::error_code e, std::size_t n) {
            buf_.commit(n);
            ec = e;
            done = true;
        });
        const bool got = await(Clock::now() + (first ? kHeaderTimeout : kKeepAliveIdle), ec, done);
        if (!first) state_.enter(Phase::Reading);
        return got;
    }

    Incoming readRequest(bool first) {
        Incoming in;
        if (buf_.size() == 0 && !waitForRequest(first)) return in;
        boost::system::error_code ec;
        bool done = false;
        auto onDone = [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        };
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // bounded below, by what is read before answering
        http::async_read_header(sock_, buf_, parser, onDone);
        if (!await(Clock::now() + kHeaderTimeout, ec, done)) {
            if (done && isParseError(ec)) in.end = Incoming::Bad;
            return in;
        }
        // One host per request: a second Host header makes the request's target unclear.
        if (parser.get().count(http::field::host) > 1) {
            in.end = Incoming::Bad;
            return in;
        }
        const auto bodyDeadline = Clock::now() + kBodyTimeout;
        while (!parser.is_done()) {
            if (parser.get().body().size() > kBodyDrainLimit) {
                // Only the first kMaxBodyRead bytes are ever looked at: answer from those,
                // then close, since the rest of the body is not read.
                in.closeAfter = true;
                break;
            }
            done = false;
            http::async_read_some(sock_, buf_, parser, onDone);
            if (!await(bodyDeadline, ec, done)) {
                if (done && isParseError(ec)) in.end = Incoming::Bad;
                return in;
            }
        }
        in.end = Incoming::Request;
        in.msg = parser.release();
        return in;
    }

    static Request makeRequest(const Message& msg) {
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        std::string authority;
        splitTarget(req.target, req.path, &authority);
        const bool absolute = startsWithFold(req.target, "http://") || startsWithFold(req.target, "https://");
        for (const auto& f : msg)
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (absolute) {
            req.host = authority;
        } else if (auto it = msg.find(http::field::host); it != msg.end()) {
            req.host = std::string(it->value());
        }
        req.body = msg.body().substr(0, kMaxBodyRead);
        return req;
    }

    // Runs the handler; when it asks, a task of its own watches for the client closing
    // the connection meanwhile. The watch ends before the reply is written.
    void handleWatched(const Handler& handler, Request& req, Response& res) {
        std::stop_source closed;
        std::optional<std::jthread> watcher;
        req.watchClose = [&] {
            if (!watcher) {
                // Started here, run there: once run() is reached, only stop() crosses over.
                startWatch(closed);
                ioc_.restart();
                watcher.emplace([this] { ioc_.run(); });
            }
            return closed.get_token();
        };
        handler(req, res);
        if (!watcher) return;
        ioc_.stop();
        watcher.reset();  // joins
        boost::system::error_code ignored;
        sock_.cancel(ignored);
        ioc_.restart();
        ioc_.run();
    }

    // Waits until the socket is readable: an end of stream (or an error) means the client
    // has gone; bytes of a next request mean it has not, and stay unread.
    void startWatch(std::stop_source closed) {
        sock_.async_wait(tcp::socket::wait_read, [this, closed](boost::system::error_code e) mutable {
            if (e) return;
            char b = 0;
            boost::system::error_code pe;
            std::size_t n = sock_.receive(asio::buffer(&b, 1), tcp::socket::message_peek, pe);
            if (pe || n == 0) closed.request_stop();
        });
    }

    bool writeReply(const Message& msg, Response& res) {
        http::response<http::string_body> out;
        out.version(msg.version());
        out.result(static_cast<unsigned>(res.status));
        for (const auto& [k, v] : res.headers) out.insert(k, v);
        const bool head = msg.method() == http::verb::head;
        out.body() = std::move(res.body);
        out.keep_alive(msg.keep_alive());
        out.prepare_payload();
        if (head) out.body().clear();
        http::response_serializer<http::string_body> sr(out);
        boost::system::error_code ec;
        bool done = false;
        auto onDone = [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        };
        state_.enter(Phase::Writing);
        if (head) {
            sr.split(true);
            http::async_write_header(sock_, sr, onDone);
        } else {
            http::async_write(sock_, sr, onDone);
        }
        if (!await(Clock::now() + kWriteTimeout, ec, done)) return false;
        ++state_.answered;
        return true;
    }

    asio::io_context& ioc_;
    tcp::socket& sock_;
    ConnState& state_;
    std::stop_token stop_;
    beast::flat_buffer buf_;
};

// Every socket object, a moved-from one included, deregisters from its io_context when
// destroyed (on Windows it takes the context's lock), so the context must outlive it:
// the socket is declared last and so destroyed first.
struct Socket {
    asio::io_context ioc{1};
    tcp::socket sock{ioc};
};

// A connection's task and what the accept loop knows of it.
struct Task {
    std::jthread thread;
    std::shared_ptr<ConnState> state;
};

// Makes room for one more connection. A local program must not be able to keep the page
// out by holding connections busy, so the one that gives way is, in this order:
//  1. a connection never answered that is still sending its request (a trickled header or
//     body, a client that connected and sent nothing), the oldest first;
//  2. one stuck for more than kStallGrace reading a next request or writing a reply (a
//     client that does not read its replies), stuck longest first;
//  3. a keep-alive connection waiting for its next request, idle longest first; one that
//     has been answered more than once and waits for less than kKeepGrace (the page's
//     own, polled every second) is kept.
// A connection whose request is being answered is never closed. False when nothing may be
// closed: the newcomer is.
bool makeRoom(std::vector<Task>& tasks) {
    using std::chrono::duration_cast;
    const auto now = Clock::now().time_since_epoch().count();
    const auto stalled = duration_cast<Clock::duration>(kStallGrace).count();
    const auto kept = duration_cast<Clock::duration>(kKeepGrace).count();
    ConnState* pick = nullptr;
    int pickRank = 0;
    Clock::rep pickSince = 0;
    for (auto& t : tasks) {
        ConnState& c = *t.state;
        if (c.ended || c.stop.stop_requested()) continue;
        const Phase phase = c.phase;
        const Clock::rep since = c.since;
        const unsigned answered = c.answered;
        int rank = 0;
        if (phase == Phase::Reading && answered == 0)
            rank = 1;
        else if ((phase == Phase::Reading || phase == Phase::Writing) && now - since > stalled)
            rank = 2;
        else if (phase == Phase::Idle && (answered < 2 || now - since > kept))
            rank = 3;
        else
            continue;
        if (!pick || rank < pickRank || (rank == pickRank && since < pickSince)) {
            pick = &c;
            pickRank = rank;
            pickSince = since;
        }
    }
    if (!pick) return false;
    pick->stop.request_stop();
    return true;
}

bool transientAcceptError(const boost::system::error_code& ec) {
    // A connection reset before we took it, or a full descriptor table, must not end
    // the service.
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::connection_reset;
}

}  // namespace

struct Server::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

Result<std::unique_ptr<Server::Impl>> listenOn(std::uint16_t port) {
    auto impl = std::make_unique<Server::Impl>();
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    platform::reuseListenAddress(static_cast<std::uintptr_t>(impl->acceptor.native_handle()));
    impl->acceptor.bind(ep, ec);
    // Windows says "access denied" for a port another program holds exclusively.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied)
        return fail(ErrorKind::InUse, ec.message());
    if (ec) return fail(ErrorKind::Io, ec.message());
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return impl;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(std::int64_t port) {
    if (port <= 0 || port > 65535) return fail(ErrorKind::Io, "port out of range");
    auto impl = listenOn(static_cast<std::uint16_t>(port));
    if (!impl) return std::unexpected(impl.error());
    return std::unique_ptr<Server>(new Server(std::move(*impl)));
}

Result<std::unique_ptr<Server>> Server::bindAnyPort() {
    auto impl = listenOn(0);
    if (!impl) return std::unexpected(impl.error());
    return std::unique_ptr<Server>(new Server(std::move(*impl)));
}

std::int64_t Server::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::serve(Handler handler, std::stop_token stop) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::vector<Task> tasks;
    while (!stop.stop_requested()) {
        std::unique_ptr<Socket> conn;
        boost::system::error_code ec;
        bool done = false;
        try {
            conn = std::make_unique<Socket>();
            impl_->acceptor.async_accept(conn->sock, [&](boost::system::error_code e) {
                ec = e;
                done = true;
            });
        } catch (...) {
            // Out of memory: nothing is pending; wait for memory rather than end the service.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        runUntil(impl_->ioc, Clock::time_point::max(), stop, [this] {
            boost::system::error_code ignored;
            impl_->acceptor.cancel(ignored);
        });
        if (stop.stop_requested()) break;
        if (!done || ec) {
            if (transientAcceptError(ec)) {
                if (ec == asio::error::no_descriptors)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        std::erase_if(tasks, [](const Task& t) { return t.state->ended.load(); });
        const auto live = std::count_if(tasks.begin(), tasks.end(),
                                        [](const Task& t) { return !t.state->stop.stop_requested(); });
        if (static_cast<std::size_t>(live) >= kMaxConnections && !makeRoom(tasks)) continue;  // closes it
        try {
            auto state = std::make_shared<ConnState>();
            tasks.reserve(tasks.size() + 1);  // so that the push below cannot fail once the task runs
            std::jthread t([conn = std::move(conn), shared, state, stop] {
                // Nothing may leave a connection's task: out of memory (or any other failure
                // inside a handler) ends this connection, not the process. The catch allocates
                // nothing.
                try {
                    std::stop_callback serverStops(stop, [&state] { state->stop.request_stop(); });
                    Connection(conn->ioc, conn->sock, *state).serve(*shared);
                } catch (...) {
                }
                state->ended = true;
            });
            tasks.push_back(Task{std::move(t), std::move(state)});
        } catch (...) {
            // No task (or no memory) could be had for it: this connection is closed, the
            // service goes on.
        }
    }
    tasks.clear();  // joins every connection's task; each ends once stop is requested
}

}  // namespace zs::service
