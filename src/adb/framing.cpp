// Message framing over a byte stream, and the TCP byte stream that Dial uses.
#include <array>
#include <boost/asio.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "adb/internal.hpp"
#include "common/asio_run.hpp"
#include "common/number.hpp"
#include "platform/platform.hpp"

namespace zs::adb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void putLE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t getLE(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Error socketError(const boost::system::error_code& ec, RunEnd ended) {
    if (ec == asio::error::operation_aborted && ended == RunEnd::Expired)
        return Error(ErrorKind::Timeout, "adb: i/o timeout");
    if (ec == asio::error::operation_aborted && ended == RunEnd::Stopped)
        return Error(ErrorKind::Stopped, "adb: stopped");
    if (ec == asio::error::eof) return Error(ErrorKind::Eof, "adb: unexpected end of stream");
    return Error(ErrorKind::Io, "adb: " + ec.message());
}

// Room in the kernel for a whole install chunk (the largest payload we offer) with its
// header and the kernel's own overhead: a chunk is handed over in one write and leaves at
// the link's pace even when this task is not scheduled again until its OKAY.
constexpr int kSendBuffer = 2 * static_cast<int>(kHostMaxPayload);

// One socket with its own io_context, so every operation can run against a deadline
// and the connection's stop token (see runUntil).
class TcpStream final : public ByteStream {
   public:
    TcpStream(std::stop_token stop, KeepAlive keepAlive)
        : sock_(ioc_), stop_(std::move(stop)), keepAlive_(keepAlive) {}
    ~TcpStream() override { close(); }

    Status connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        bool done = false;
        boost::system::error_code result;
        tcp::resolver resolver(ioc_);
        if (!ec) {
            sock_.async_connect(tcp::endpoint(addr, port), [&](const boost::system::error_code& e) {
                done = true;
                result = e;
            });
        } else {
            // Names only (TVs are dialled by address): the system resolver cannot be
            // interrupted, so a look-up that hangs past the deadline is waited out.
            resolver.async_resolve(
                host, std::to_string(port), tcp::resolver::numeric_service,
                [&](const boost::system::error_code& e, const tcp::resolver::results_type& eps) {
                    if (e) {
                        done = true;
                        result = e;
                        return;
                    }
                    asio::async_connect(sock_, eps,
                                        [&](const boost::system::error_code& e2, const tcp::endpoint&) {
                                            done = true;
                                            result = e2;
                                        });
                });
        }
        const RunEnd ended = runUntil(ioc_, deadline, stop_, [&] {
            resolver.cancel();
            sock_.cancel(ec);
        });
        if (!done || (ended != RunEnd::Finished && result == asio::error::operation_aborted)) {
            close();
            return ended == RunEnd::Stopped ? Error(ErrorKind::Stopped, "adb: stopped")
                                            : Error(ErrorKind::Timeout, "adb: connect timeout");
        }
        if (result) {
            close();
            return socketError(result, ended);
        }
        sock_.set_option(tcp::no_delay(true), ec);  // one message per write; Nagle would only add delay
        sock_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
        // A TV that vanished would otherwise leave every later wait to its own deadline,
        // and the user's dialog has none short enough. Refused options leave the deadlines.
        platform::keepAlive(static_cast<std::uintptr_t>(sock_.native_handle()), keepAlive_.idle,
                            keepAlive_.interval, keepAlive_.probes);
        return std::nullopt;
    }

    Status writeAll(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                    Clock::time_point deadline) override {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                               asio::buffer(b.data(), b.size())};
        std::size_t got = 0;
        // Everything in as few writes as the kernel takes: Asio's own rule would cut a
        // message into 64 KiB writes, each one more trip through the context.
        auto whole = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
            return ec ? 0 : std::numeric_limits<std::size_t>::max();
        };
        return run(deadline, got, [&](auto handler) { asio::async_write(sock_, bufs, whole, handler); });
    }

    Status readExact(std::span<std::uint8_t> buf, Clock::time_point deadline, std::size_t& got) override {
        return run(deadline, got, [&](auto handler) {
            asio::async_read(sock_, asio::buffer(buf.data(), buf.size()), handler);
        });
    }

    void close() override {
        boost::system::error_code ec;
        if (sock_.is_open()) sock_.close(ec);
    }

   private:
    template <class Start>
    Status run(Clock::time_point deadline, std::size_t& got, Start start) {
        boost::system::error_code result;
        got = 0;
        // A connection that ended (closed or reset by the TV) stays ended. The socket shows
        // its end once; an operation started after that would wait for another readiness
        // event that never comes and sit out its whole deadline.
        if (broken_) return *broken_;
        start([&](const boost::system::error_code& e, std::size_t n) {
            result = e;
            got = n;
        });
        const RunEnd ended = runUntil(ioc_, deadline, stop_, [this] {
            boost::system::error_code ec;
            sock_.cancel(ec);
        });
        if (result) {
            Error e = socketError(result, ended);
            if (!e.is(ErrorKind::Timeout) && !e.is(ErrorKind::Stopped)) broken_ = e;
            return e;
        }
        return std::nullopt;
    }

    asio::io_context ioc_{1};
    tcp::socket sock_;
    std::stop_token stop_;
    KeepAlive keepAlive_;
    std::optional<Error> broken_;
};

class FramedTransport final : public Transport {
   public:
    explicit FramedTransport(std::unique_ptr<ByteStream> s) : s_(std::move(s)) {}
    ~FramedTransport() override { close(); }

    Status send(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                std::span<const std::uint8_t> payload) override {
        if (!s_) return Error(ErrorKind::Io, "adb: connection closed");
        auto header = encodeHeader(cmd, arg0, arg1, payload, checksums_);
        return s_->writeAll(header, payload, Clock::now() + kWriteTimeout);
    }

    Result<Message> recv(std::chrono::milliseconds timeout) override {
        if (!s_) return fail(ErrorKind::Io, "adb: connection closed");
        // After a read that stopped inside a message the next bytes are not a
        // header; reading them as one would invent messages.
        if (outOfStep_)
            return fail(ErrorKind::Io, "adb: connection out of step after an earlier failed read");
        const auto deadline = Clock::now() + timeout;
        std::array<std::uint8_t, 24> h{};
        std::size_t got = 0;
        if (auto e = s_->readExact(h, deadline, got)) {
            if (got > 0) outOfStep_ = true;
            return std::unexpected(*e);
        }
        Message m;
        m.cmd = getLE(&h[0]);
        m.arg0 = getLE(&h[4]);
        m.arg1 = getLE(&h[8]);
        const std::uint32_t len = getLE(&h[12]);
        if (len > kMaxPayloadAccepted) {
            outOfStep_ = true;
            return fail("adb: payload too large (" + std::to_string(len) + ")");
        }
        if (len == 0) return m;
        m.data.resize(len);
        if (auto e = s_->readExact(m.data, deadline, got)) {
            outOfStep_ = true;
            return std::unexpected(*e);
        }
        return m;
    }

    void close() override {
        if (s_) s_->close();
    }

    void setChecksums(bool on) override { checksums_ = on; }

   private:
    std::unique_ptr<ByteStream> s_;
    bool outOfStep_ = false;
    bool checksums_ = true;
};

}  // namespace

std::array<std::uint8_t, 24> encodeHeader(std::uint32_t cmd, std::uint32_t arg0, std::uint32_t arg1,
                                          std::span<const std::uint8_t> payload, bool withChecksum) {
    std::array<std::uint8_t, 24> h{};
    putLE(&h[0], cmd);
    putLE(&h[4], arg0);
    putLE(&h[8], arg1);
    putLE(&h[12], static_cast<std::uint32_t>(payload.size()));
    putLE(&h[16], withChecksum ? checksum(payload) : 0);
    putLE(&h[20], ~cmd);
    return h;
}

std::unique_ptr<Transport> framedTransport(std::unique_ptr<ByteStream> stream) {
    return std::make_unique<FramedTransport>(std::move(stream));
}

Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout, std::stop_token stop,
                                               const KeepAlive& keepAlive) {
    const auto deadline = Clock::now() + timeout;
    // The port text is used as given; anything that is not a port number cannot connect.
    auto p = parsePort(port);
    if (!p) return std::unexpected(errRefused);
    auto s = std::make_unique<TcpStream>(std::move(stop), keepAlive);
    if (s->connect(host, *p, deadline)) return std::unexpected(errRefused);
    return std::unique_ptr<ByteStream>(std::move(s));
}

}  // namespace zs::adb
