#include "service/server.hpp"

#include "common/text.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>

namespace zs::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bodies are only ever decoded up to kMaxBodyRead; a larger one is still drained so the
// connection stays in step, up to this bound, beyond which the connection is dropped.
constexpr std::uint64_t kBodyDrainLimit = 1 << 20;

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

void serveConnection(asio::io_context& ioc, tcp::socket sock, const Handler& handler) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    bool first = true;

    for (;;) {
        if (!first && buf.size() == 0) {
            // An idle keep-alive connection may wait for its next request without limit;
            // the header clock starts with the request's first byte.
            std::size_t n = stream.socket().read_some(buf.prepare(4096), ec);
            if (ec) break;
            buf.commit(n);
        }
        first = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyDrainLimit);

        bool headerDone = false;
        stream.expires_after(kHeaderTimeout);
        http::async_read_header(stream, buf, parser, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            headerDone = !e;
        });
        ioc.run();
        ioc.restart();
        stream.expires_never();
        if (!headerDone) break;

        if (!parser.is_done()) {
            http::read(stream, buf, parser, ec);
            if (ec) break;
        }
        auto msg = parser.release();

        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        std::string authority;
        bool absolute = false;
        {
            std::string a;
            splitTarget(req.target, req.path, &a);
            if (!a.empty() || startsWithFold(req.target, "http://") || startsWithFold(req.target, "https://")) {
                absolute = true;
                authority = a;
            }
        }
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (absolute) {
            req.host = authority;
        } else if (auto it = msg.find(http::field::host); it != msg.end()) {
            req.host = std::string(it->value());
        }
        req.body = msg.body().substr(0, kMaxBodyRead);

        Response res;
        handler(req, res);

        http::response<http::string_body> out;
        out.version(msg.version());
        out.result(static_cast<unsigned>(res.status));
        for (const auto& [k, v] : res.headers) out.insert(k, v);
        bool head = msg.method() == http::verb::head;
        out.body() = std::move(res.body);
        out.keep_alive(msg.keep_alive());
        out.prepare_payload();
        if (head) out.body().clear();
        http::response_serializer<http::string_body> sr(out);
        if (head) sr.split(true);
        if (head) {
            http::write_header(stream, sr, ec);
        } else {
            http::write(stream, sr, ec);
        }
        if (ec || !msg.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

}  // namespace

struct Server::Impl {
    asio::io_context ioc;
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
#ifdef _WIN32
    // Without this another program could bind the same port beside us.
    impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    impl->acceptor.bind(ep, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::serve(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    for (;;) {
        // Every socket object, a moved-from one included, deregisters from its io_context
        // when destroyed (on Windows it takes the context's lock), so the context must
        // outlive each of them: the connection owns both, the socket declared last.
        struct Connection {
            asio::io_context ioc{1};
            std::optional<tcp::socket> sock;
        };
        auto conn = std::make_unique<Connection>();
        boost::system::error_code ec;
        conn->sock.emplace(impl_->acceptor.accept(conn->ioc, ec));
        if (ec) {
            // Transient accept failures (a connection reset before we took it, or a full
            // descriptor table) must not end the service.
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_reset) {
                if (ec == asio::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        std::thread([conn = std::move(conn), shared]() {
            serveConnection(conn->ioc, std::move(*conn->sock), *shared);
        }).detach();
    }
}

}  // namespace zs::service
