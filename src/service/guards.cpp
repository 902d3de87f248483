/*
 * Reads two port settings and puts checks in front of request handlers. Both wrappers own the
 * handler they are given and either answer 403 themselves or pass the request on, so a refused
 * request never reaches the inner handler. Router picks a handler by exact path, or falls back.
 */
#include "service/guards.hpp"

#include "common/number.hpp"
#include "common/text.hpp"
#include "service/reply.hpp"

namespace zs::service {
std::optional<std::int64_t> parseUiPort(const std::optional<std::string>& env) {
    if (!env) return kDefaultUiPort;
    auto v = parseInt64(*env);
    if (!v || *v <= 0) return kDefaultUiPort;
    if (*v > 65535) return std::nullopt;
    return *v;
}

std::optional<std::string> parseAdbPort(const std::optional<std::string>& env) {
    if (!env || env->empty()) return std::string(kDefaultAdbPort);
    auto port = parsePort(*env);
    if (!port) return std::nullopt;
    return std::to_string(*port);
}

bool hostAllowed(const std::string& host, std::int64_t port) {
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

Handler hostOnly(std::int64_t port, Handler next) {
    return [port, next = std::move(next)](const Request& req, Response& res) {
        if (!hostAllowed(req.host, port)) {
            refuse(res, 403, "forbidden");
            return;
        }
        next(req, res);
    };
}

Handler guarded(Activity& activity, Handler h) {
    // Holds activity by reference, so it must outlive the returned handler; refused requests count
    // as activity too.
    return [&activity, h = std::move(h)](const Request& req, Response& res) {
        activity.touch();
        const std::string* xs = req.header("X-Setup");
        // A browser names the page that sent a request: only the page itself may call.
        const std::string* origin = req.header("Origin");
        // With host localhost:47615, an Origin naming the loopback address is refused, though
        // hostAllowed accepts both hosts.
        if (req.method != "POST" || !xs || *xs != "1" || (origin && *origin != "http://" + req.host)) {
            refuse(res, 403, "forbidden");
            return;
        }
        h(req, res);
    };
}

void Activity::touch() {
    MutexLock lk(mu_);
    last_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Activity::last() const {
    MutexLock lk(mu_);
    return last_;
}

void Router::operator()(const Request& req, Response& res) const {
    if (auto it = routes_.find(req.path); it != routes_.end()) {
        it->second(req, res);
        return;
    }
    // With no fallback set the response stays untouched, which for a fresh one means status 200
    // and an empty body.
    if (fallback_) fallback_(req, res);
}

}  // namespace zs::service
