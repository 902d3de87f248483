#include "discovery/discovery.hpp"
#include "platform/platform.hpp"
#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

namespace {
constexpr std::chrono::seconds kScanTimeout{20};
}  // namespace

void scanHandler(const Services& s, const Request& req, Response& res) {
    auto ctx = discovery::Context::withTimeout(kScanTimeout);
    // A page that has gone away waits for nothing: its scan ends at once.
    std::stop_callback onClose(req.whenClosed(), [ctx] { ctx.cancel(); });
    auto tvs = discovery::scanAll(ctx, s.adbPort);
    s.sites.found(tvs);
    // Counted after the scan, afresh: the page shows how many networks were searched.
    auto nets = discovery::localNets();

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();  // keys in byte order
    reply["nets"] = nets.size();
    if (tvs.empty()) {
        reply["tvs"] = nullptr;
    } else {
        auto list = nlohmann::ordered_json::array();
        for (const auto& f : tvs) list.push_back(discovery::toJSON(f));
        reply["tvs"] = std::move(list);
    }
    // Which networks those were, so the page can say what it covered.
    auto searched = nlohmann::ordered_json::array();
    for (const auto& n : nets) searched.push_back(discovery::netText(n) + "/24");
    reply["searched"] = std::move(searched);
    writeJSON(res, reply);
}

void probeHandler(const Services& s, const Request& req, Response& res) {
    IPBody body = decodeIPBody(req.body);
    if (!discovery::validIP(body.ip)) {
        refuse(res, 400, "bad ip");
        return;
    }
    discovery::Found f;
    f.IP = body.ip;
    f.Info = discovery::lanInfo(body.ip);
    f.ADB = discovery::portOpen(body.ip, s.adbPort, discovery::kProbeConnectTimeout);
    s.sites.found({f});
    writeJSON(res, discovery::toJSON(f));
}

namespace {

nlohmann::ordered_json stateJSON(const discovery::SearchState& st) {
    auto found = nlohmann::ordered_json::array();
    for (const auto& f : st.found) found.push_back(discovery::toJSON(f));
    nlohmann::ordered_json j;
    j["id"] = st.id;
    j["swept"] = st.swept;
    j["total"] = st.total;
    j["found"] = std::move(found);
    j["done"] = st.done;
    j["ranges"] = st.ranges;
    return j;
}

}  // namespace

// {"ranges": "<as typed>"}: a search of them starts, replacing one that runs (the newest
// typed ranges are what the technician wants now); {"id", "total"}, or 400
// "bad range: <reason>: <entry>".
void searchHandler(const Services& s, const Request& req, Response& res) {
    const std::string text = decodeRangesBody(req.body);
    auto ranges = discovery::parseRanges(text);
    if (!ranges) {
        refuse(res, 400, "bad range: " + ranges.error().reason + ": " + ranges.error().entry);
        return;
    }
    const std::uint64_t total = ranges->total;
    SiteRecorder& sites = s.sites;
    const std::uint64_t id = s.search.start(
        std::move(*ranges), text, [&sites](const discovery::SearchState& st) { sites.searched(st.ranges); });
    nlohmann::ordered_json j;
    j["id"] = id;
    j["total"] = total;
    writeJSON(res, j);
}

void searchStateHandler(const Services& s, const Request&, Response& res) {
    writeJSON(res, stateJSON(s.search.state()));
}

void searchStopHandler(const Services& s, const Request&, Response& res) {
    writeJSON(res, nlohmann::ordered_json{{"stopped", s.search.stop()}});
}

// This computer's networks as a search would cover them, and what the site worked at has
// searched before.
void networksHandler(const Services& s, const Request&, Response& res) {
    auto own = nlohmann::ordered_json::array();
    for (const auto& n : discovery::ownNets(platform::interfaces())) {
        nlohmann::ordered_json e;
        e["cidr"] = n.cidr;
        e["addresses"] = n.addresses;
        e["address"] = n.address;
        own.push_back(std::move(e));
    }
    auto before = nlohmann::ordered_json::array();
    for (const auto& r : s.sites.searches()) before.push_back(r);
    nlohmann::ordered_json j;
    j["own"] = std::move(own);
    j["searched"] = std::move(before);
    writeJSON(res, j);
}

}  // namespace zs::service
