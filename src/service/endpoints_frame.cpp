#include <istream>
#include <sstream>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "service/endpoints.hpp"
#include "service/reply.hpp"

extern "C" {
extern const unsigned char zandolin_index_html[];
extern const unsigned long zandolin_index_html_size;
}

namespace zs::service {

IPBody decodeIPBody(const std::string& body) {
    IPBody out;
    // Only the first JSON value counts; what follows it is never looked at.
    nlohmann::json v;
    try {
        std::istringstream in(body.substr(0, kMaxBodyRead));
        in >> v;
    } catch (const std::exception&) {
        return out;
    }
    if (!v.is_object()) return out;
    // An exact key wins over one that only matches without regard to case.
    bool exactIP = false, exactInfo = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (equalFold(k, "ip") && it->is_string() && (!exactIP || k == "ip")) {
            out.ip = it->get<std::string>();
            exactIP = exactIP || k == "ip";
        } else if (equalFold(k, "info") && it->is_boolean() && (!exactInfo || k == "info")) {
            out.info = it->get<bool>();
            exactInfo = exactInfo || k == "info";
        }
    }
    return out;
}

void helloHandler(const Request&, Response& res) {
    writeJSON(res, nlohmann::json{{"os", platform::osName()}, {"version", kVersion}});
}

void quitHandler(const Services& s, const Request&, Response& res) {
    writeJSON(res, nlohmann::json{{"ok", true}});
    s.quit();
}

void pageHandler(const Request& req, Response& res) {
    if (req.path == "/") {
        res.status = 200;
        res.set("Content-Type", "text/html; charset=utf-8");
        res.body.assign(reinterpret_cast<const char*>(zandolin_index_html), zandolin_index_html_size);
        return;
    }
    if (req.path == "/index.html") {
        res.status = 301;
        res.set("Location", "/");
        return;
    }
    refuse(res, 404, "404 page not found");
}

Router makeRouter(const Services& s) {
    using namespace std::placeholders;
    Router r;
    auto api = [&](const char* path, Handler h) { r.handle(path, guarded(s.activity, std::move(h))); };
    r.fallback(pageHandler);
    api("/api/hello", helloHandler);
    api("/api/scan", scanHandler);
    api("/api/probe", probeHandler);
    api("/api/start", std::bind(startHandler, s, _1, _2));
    api("/api/jobs", std::bind(jobsHandler, s, _1, _2));
    api("/api/latest", std::bind(latestHandler, s, _1, _2));
    api("/api/quit", std::bind(quitHandler, s, _1, _2));
    return r;
}

}  // namespace zs::service
