#pragma once
// Loopback HTTP/1.1 server: one task per connection, keep-alive, 10 s to read a request
// header. Any local program can reach it, so nothing a client does holds it for ever: an
// idle keep-alive connection is closed after 60 s, a body and a reply each have 30 s, and
// at most 64 connections are served (beyond, the one idle longest is closed first; when
// none is idle the newcomer is). A malformed request, or one with two Host headers, gets
// 400 "bad request" and its connection is closed.
//
// Threads: serve() runs the accept loop on the calling task and starts one task per
// connection, which it owns: finished ones are joined as new ones arrive, and serve()
// joins the rest before it returns. Every wait of every task ends when stop is
// requested.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "common/error.hpp"
#include "service/http.hpp"

namespace zs::service {

inline constexpr std::chrono::seconds kHeaderTimeout{10};

class Server {
   public:
    // Binds 127.0.0.1:port. Fails for a taken port (kind InUse) or one out of range.
    static Result<std::unique_ptr<Server>> bind(std::int64_t port);
    // Binds 127.0.0.1 on a port the system picks.
    static Result<std::unique_ptr<Server>> bindAnyPort();
    ~Server();

    // The bound port.
    std::int64_t port() const;

    // Serves until the listener fails or stop is requested; returns once every
    // connection's task has ended.
    void serve(Handler handler, std::stop_token stop);

    struct Impl;  // the listener; opaque

   private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zs::service
