#include "service/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/asio_run.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zs::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bodies are only ever decoded up to kMaxBodyRead; a larger one is still drained so the
// connection stays in step, up to this bound, beyond which the connection is dropped.
constexpr std::uint64_t kBodyDrainLimit = 1 << 20;
constexpr auto kNoDeadline = Clock::time_point::max();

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

// One connection: its own io_context and socket, every wait bounded by a deadline
// (or none) and by the server's stop.
class Connection {
public:
    Connection(asio::io_context& ioc, tcp::socket& sock, std::stop_token stop)
        : ioc_(ioc), sock_(sock), stop_(std::move(stop)) {}

    void serve(const Handler& handler) {
        boost::system::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        for (bool first = true;; first = false) {
            auto msg = readRequest(first);
            if (!msg) break;
            Response res;
            Request req = makeRequest(*msg);
            handleWatched(handler, req, res);
            if (!writeReply(*msg, res) || !msg->keep_alive()) break;
        }
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

private:
    // Runs one started operation until it ends, the deadline passes or the server stops.
    bool await(Clock::time_point deadline, const boost::system::error_code& result, const bool& done) {
        runUntil(ioc_, deadline, stop_, [this] {
            boost::system::error_code ignored;
            sock_.cancel(ignored);
        });
        return done && !result;
    }

    std::optional<Message> readRequest(bool first) {
        boost::system::error_code ec;
        bool done = false;
        auto onDone = [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        };
        if (!first && buf_.size() == 0) {
            // An idle keep-alive connection may wait for its next request without limit;
            // the header clock starts with the request's first byte.
            sock_.async_read_some(buf_.prepare(4096), [&](boost::system::error_code e, std::size_t n) {
                buf_.commit(n);
                onDone(e, n);
            });
            if (!await(kNoDeadline, ec, done)) return std::nullopt;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyDrainLimit);
        done = false;
        http::async_read_header(sock_, buf_, parser, onDone);
        if (!await(Clock::now() + kHeaderTimeout, ec, done)) return std::nullopt;
        if (!parser.is_done()) {
            done = false;
            http::async_read(sock_, buf_, parser, onDone);
            if (!await(kNoDeadline, ec, done)) return std::nullopt;
        }
        return parser.release();
    }

    static Request makeRequest(const Message& msg) {
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        std::string authority;
        splitTarget(req.target, req.path, &authority);
        const bool absolute = startsWithFold(req.target, "http://") || startsWithFold(req.target, "https://");
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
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
        if (head) {
            sr.split(true);
            http::async_write_header(sock_, sr, onDone);
        } else {
            http::async_write(sock_, sr, onDone);
        }
        return await(kNoDeadline, ec, done);
    }

    asio::io_context& ioc_;
    tcp::socket& sock_;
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

// A connection's task and whether it has ended.
struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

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

Result<std::unique_ptr<Server>> Server::bind(std::int64_t port) {
    if (port <= 0 || port > 65535) return fail(ErrorKind::Io, "port out of range");
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    platform::reuseListenAddress(static_cast<std::uintptr_t>(impl->acceptor.native_handle()));
    impl->acceptor.bind(ep, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::serve(Handler handler, std::stop_token stop) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::vector<Task> tasks;
    while (!stop.stop_requested()) {
        auto conn = std::make_unique<Socket>();
        boost::system::error_code ec;
        bool done = false;
        impl_->acceptor.async_accept(conn->sock, [&](boost::system::error_code e) {
            ec = e;
            done = true;
        });
        runUntil(impl_->ioc, Clock::time_point::max(), stop, [this] {
            boost::system::error_code ignored;
            impl_->acceptor.cancel(ignored);
        });
        if (stop.stop_requested()) break;
        if (!done || ec) {
            if (transientAcceptError(ec)) {
                if (ec == asio::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        std::erase_if(tasks, [](const Task& t) { return t.ended->load(); });
        auto ended = std::make_shared<std::atomic<bool>>(false);
        try {
            std::jthread t([conn = std::move(conn), shared, stop, ended] {
                Connection(conn->ioc, conn->sock, stop).serve(*shared);
                ended->store(true);
            });
            tasks.push_back(Task{std::move(t), std::move(ended)});
        } catch (const std::system_error&) {
            // No task could be had for it: this connection is closed, the service goes on.
        }
    }
    tasks.clear();  // joins every connection's task; each ends once stop is requested
}

}  // namespace zs::service
