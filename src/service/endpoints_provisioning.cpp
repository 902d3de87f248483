// "/api/start", "/api/stop", "/api/jobs", "/api/latest" and "/api/prepare": the page's way into provisioning.
#include <vector>

#include "discovery/discovery.hpp"
#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

void startHandler(const Services& s, const Request& req, Response& res) {
    IPBody body = decodeIPBody(req.body);
    if (!discovery::validIP(body.ip)) {
        refuse(res, 400, "bad ip");
        return;
    }
    if (body.badKeepAsking) {
        refuse(res, 400, "bad keepAsking");
        return;
    }
    // A TV whose activation runs is left alone; the reply is the same either way and
    // the page learns what happened from "/api/jobs". Only a new TV that finds every
    // kept job running is refused: it gets no job at all.
    if (s.activations.start(body.ip, body.info, body.keepAsking) == provisioning::Claim::Full) {
        refuse(res, 503, "too many running jobs");
        return;
    }
    writeJSON(res, nlohmann::json{{"ok", true}});
}

void stopHandler(const Services& s, const Request& req, Response& res) {
    IPBody body = decodeIPBody(req.body);
    if (!discovery::validIP(body.ip)) {
        refuse(res, 400, "bad ip");
        return;
    }
    // A TV without a running activation is no error (its run may have ended a moment
    // before): the answer says whether there was one to stop. The job tells the rest.
    writeJSON(res, nlohmann::json{{"stopped", s.activations.stopOne(body.ip)}});
}

void jobsHandler(const Services& s, const Request&, Response& res) {
    // Copied under the registry lock, encoded after it: attached TV records never change.
    std::vector<provisioning::Job> jobs = s.registry.jobs();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& j : jobs) list.push_back(provisioning::jobJSON(j));
    writeJSON(res, list);
}

void latestHandler(const Services& s, const Request& req, Response& res) {
    auto latest = s.release.latest(req.whenClosed(), provisioning::kOwnRead);
    if (!latest) {
        // The banner tells whether activations will fall back on the kept package.
        nlohmann::ordered_json j;
        j["error"] = latest.error().text;
        if (auto kept = s.release.stored()) j["stored"] = provisioning::storedJSON(*kept);
        writeJSON(res, j);
        return;
    }
    writeJSON(res, provisioning::latestJSON(*latest));
}

void prepareHandler(const Services& s, const Request& req, Response& res) {
    // Runs as long as the download does; a page that goes away ends the wait, not the
    // fetch, whose package is kept all the same.
    auto kept = s.release.prepare(req.whenClosed());
    if (!kept) {
        writeJSON(res, nlohmann::ordered_json{{"error", kept.error().text}});
        return;
    }
    writeJSON(res, provisioning::storedJSON(*kept));
}

}  // namespace zs::service
