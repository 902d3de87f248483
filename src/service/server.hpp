#pragma once
// Loopback HTTP/1.1 server: one task per connection, 10 s to read a request header,
// no other time limit, keep-alive.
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
    // Binds 127.0.0.1:port. Fails for a taken port or one out of range.
    static Result<std::unique_ptr<Server>> bind(std::int64_t port);
    ~Server();

    // Serves until the listener fails or stop is requested; returns once every
    // connection's task has ended.
    void serve(Handler handler, std::stop_token stop);

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zs::service
