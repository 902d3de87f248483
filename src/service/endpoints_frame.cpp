#include <istream>
#include <sstream>

#include "common/text.hpp"
#include "discovery/discovery.hpp"
#include "platform/platform.hpp"
#include "service/embedded_files.h"
#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

namespace {

// The first JSON value of a call's body (what follows it is never looked at), or null when
// there is none. Text the library would refuse (invalid UTF-8, a lone surrogate) in a member
// nobody reads must not cost the members that were read.
nlohmann::json firstValue(const std::string& body) {
    nlohmann::json v;
    try {
        std::istringstream in(discovery::cleanJSONText(std::string_view(body).substr(0, kMaxBodyRead)));
        in >> v;
    } catch (const std::exception&) {
        return nullptr;
    }
    return v;
}

}  // namespace

IPBody decodeIPBody(const std::string& body) {
    IPBody out;
    const nlohmann::json v = firstValue(body);
    if (!v.is_object()) return out;
    // An exact key wins over one that only matches without regard to case.
    bool exactIP = false, exactInfo = false, exactKeep = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (equalFold(k, "ip") && it->is_string() && (!exactIP || k == "ip")) {
            out.ip = it->get<std::string>();
            exactIP = exactIP || k == "ip";
        } else if (equalFold(k, "info") && it->is_boolean() && (!exactInfo || k == "info")) {
            out.info = it->get<bool>();
            exactInfo = exactInfo || k == "info";
        } else if (equalFold(k, "keepAsking") && (!exactKeep || k == "keepAsking")) {
            out.badKeepAsking = !it->is_boolean();
            out.keepAsking = it->is_boolean() && it->get<bool>();
            exactKeep = exactKeep || k == "keepAsking";
        }
    }
    return out;
}

std::string decodeRangesBody(const std::string& body) {
    std::string out;
    const nlohmann::json v = firstValue(body);
    if (!v.is_object()) return out;
    bool exact = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (equalFold(k, "ranges") && it->is_string() && (!exact || k == "ranges")) {
            out = it->get<std::string>();
            exact = exact || k == "ranges";
        }
    }
    return out;
}

SiteBody decodeSiteBody(const std::string& body) {
    SiteBody out;
    const nlohmann::json v = firstValue(body);
    if (!v.is_object()) return out;
    if (auto it = v.find("id"); it != v.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
        out.id = it->get<std::int64_t>();
    if (auto it = v.find("new"); it != v.end() && it->is_boolean()) out.fresh = it->get<bool>();
    if (auto it = v.find("name"); it != v.end() && it->is_string()) out.name = it->get<std::string>();
    return out;
}

nlohmann::ordered_json helloJSON() {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (auto step : provisioning::kJobSteps) steps.push_back(step);
    nlohmann::ordered_json j;
    j["os"] = platform::osName();
    j["version"] = kVersion;
    j["feedSite"] = ZANDOLIN_FEED_SITE;
    j["minSdk"] = provisioning::kMinSdk;
    j["steps"] = std::move(steps);
    return j;
}

namespace {

// Same JSON type; a whole number is one type however the parser stored it.
bool sameType(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    if (a.is_number_integer() || b.is_number_integer()) return a.is_number_integer() && b.is_number_integer();
    return a.type() == b.type();
}

}  // namespace

bool isHello(std::string_view body) {
    auto v = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!v.is_object()) return false;
    // The members of helloJSON, in its order, each of its type; values may differ (another
    // build names another site).
    const auto mine = helloJSON();
    if (v.size() != mine.size()) return false;
    auto want = mine.begin();
    for (auto it = v.begin(); it != v.end(); ++it, ++want) {
        if (it.key() != want.key() || !sameType(*it, *want)) return false;
        if (it->is_array()) {
            for (const auto& e : *it)
                if (!e.is_string()) return false;
        }
    }
    return true;
}

void helloHandler(const Request&, Response& res) { writeJSON(res, helloJSON()); }

void quitHandler(const Services& s, const Request&, Response& res) {
    writeJSON(res, nlohmann::json{{"ok", true}});
    s.quit();
}

namespace {

const zs_embedded_file* pageFile(std::string_view path) {
    for (unsigned long i = 0; i < zandolin_ui_files_count; ++i)
        if (path == zandolin_ui_files[i].path) return &zandolin_ui_files[i];
    return nullptr;
}

}  // namespace

Handler pageFolder() {
    return [](const Request& req, Response& res) {
        if (req.path == "/index.html") {
            res.status = 301;
            res.set("Location", "/");
            return;
        }
        const zs_embedded_file* f = pageFile(req.path == "/" ? "/index.html" : req.path);
        if (!f) {
            refuse(res, 404, "404 page not found");
            return;
        }
        res.status = 200;
        res.set("Content-Type", f->media_type);
        res.set("X-Content-Type-Options", "nosniff");
        // Another site must not show the page in a frame of its own and trick a click.
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy", std::string(kPagePolicy));
        res.body.assign(reinterpret_cast<const char*>(f->bytes), f->size);
    };
}

Router makeRouter(const Services& s) {
    using namespace std::placeholders;
    Router r;
    auto api = [&](const char* path, Handler h) { r.handle(path, guarded(s.activity, std::move(h))); };
    r.fallback(pageFolder());
    api("/api/hello", helloHandler);
    api("/api/scan", std::bind(scanHandler, s, _1, _2));
    api("/api/probe", std::bind(probeHandler, s, _1, _2));
    api("/api/search", std::bind(searchHandler, s, _1, _2));
    api("/api/search/state", std::bind(searchStateHandler, s, _1, _2));
    api("/api/search/stop", std::bind(searchStopHandler, s, _1, _2));
    api("/api/networks", std::bind(networksHandler, s, _1, _2));
    api("/api/start", std::bind(startHandler, s, _1, _2));
    api("/api/stop", std::bind(stopHandler, s, _1, _2));
    api("/api/jobs", std::bind(jobsHandler, s, _1, _2));
    api("/api/latest", std::bind(latestHandler, s, _1, _2));
    api("/api/prepare", std::bind(prepareHandler, s, _1, _2));
    api("/api/quit", std::bind(quitHandler, s, _1, _2));
    api("/api/sites", std::bind(sitesHandler, s, _1, _2));
    api("/api/site", std::bind(siteHandler, s, _1, _2));
    api("/api/forget", std::bind(forgetHandler, s, _1, _2));
    return r;
}

}  // namespace zs::service
