#pragma once
// Start-up values and the two request guards: the host check and the API guard.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/mutex.hpp"
#include "service/http.hpp"

namespace zs::service {

inline constexpr std::int64_t kDefaultUiPort = 47615;
inline constexpr const char* kDefaultAdbPort = "5555";
inline constexpr const char* kVersion = ZANDOLIN_VERSION;  // the project's version, set by the build

// The UI port from ZANDOLIN_SETUP_UI_PORT's value: an optional sign and decimal digits,
// greater than 0; unset, empty, not such a number, 0 or negative give 47615. Above 65535
// no port can be had: nullopt, and the program cannot start.
std::optional<std::int64_t> parseUiPort(const std::optional<std::string>& env);

// The TVs' ADB port from ZANDOLIN_SETUP_ADB_PORT's value as decimal text: unset or empty
// give "5555"; anything but a port (ASCII digits, 1 to 65535) is nullopt, and the program
// cannot start.
std::optional<std::string> parseAdbPort(const std::optional<std::string>& env);

// The request's host compared byte for byte with "127.0.0.1:<port>" and "localhost:<port>".
bool hostAllowed(const std::string& host, std::int64_t port);

// Wraps the whole router: a foreign host gets 403 "forbidden" and nothing else happens.
Handler hostOnly(std::int64_t port, Handler next);

// The last-activity time on the monotonic clock. One per process, made by App at start,
// so the time starts as the process does.
class Activity {
   public:
    void touch() EXCLUDES(mu_);
    std::chrono::steady_clock::time_point last() const EXCLUDES(mu_);

   private:
    mutable Mutex mu_;  // the activity lock; never held together with another lock
    std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_) = std::chrono::steady_clock::now();
};

// The API guard: touch first, then POST only, then "X-Setup" exactly "1", then an
// "Origin", when there is one, exactly the page's own ("http://" + the request's host).
Handler guarded(Activity& activity, Handler h);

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
