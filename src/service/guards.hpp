#pragma once
// Start-up values and the two request guards: the host check and the API guard.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/http.hpp"

namespace zs::service {

inline constexpr std::int64_t kDefaultUiPort = 47615;
inline constexpr const char* kVersion = "1.1.0";

// The UI port from ZANDOLIN_SETUP_UI_PORT's value: an optional sign and decimal digits,
// greater than 0; anything else gives 47615. No upper bound here: binding decides.
std::int64_t parseUiPort(const std::optional<std::string>& env);

// The request's host compared byte for byte with "127.0.0.1:<port>" and "localhost:<port>".
bool hostAllowed(const std::string& host, std::int64_t port);

// Wraps the whole router: a foreign host gets 403 "forbidden" and nothing else happens.
Handler hostOnly(std::int64_t port, Handler next);

// The API guard: touch first, then POST only, then "X-Setup" exactly "1".
Handler guarded(Handler h);

// Last-activity time on the monotonic clock, guarded by the activity lock.
void touch();
std::chrono::steady_clock::time_point lastActivity();

// Exact-path routing; everything else goes to the fallback (the page folder).
class Router {
public:
    void handle(const std::string& path, Handler h) { routes_[path] = std::move(h); }
    void fallback(Handler h) { fallback_ = std::move(h); }
    void operator()(const Request& req, Response& res) const;

private:
    std::map<std::string, Handler> routes_;
    Handler fallback_;
};

}  // namespace zs::service
