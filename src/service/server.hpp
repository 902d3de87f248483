#pragma once
// Loopback HTTP/1.1 server: one thread per connection, 10 s to read a request header,
// no other time limit, keep-alive.
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "service/http.hpp"

namespace zs::service {

inline constexpr std::chrono::seconds kHeaderTimeout{10};

class Server {
public:
    // Binds 127.0.0.1:port. Fails for a taken port or one out of range.
    static Result<std::unique_ptr<Server>> bind(std::int64_t port);
    ~Server();

    // Serves until the listener fails.
    void serve(Handler handler);

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zs::service
