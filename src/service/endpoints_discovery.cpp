#include "discovery/discovery.hpp"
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
    auto nets = discovery::localNets().size();

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();  // keys in byte order
    reply["nets"] = nets;
    if (tvs.empty()) {
        reply["tvs"] = nullptr;
    } else {
        auto list = nlohmann::ordered_json::array();
        for (const auto& f : tvs) list.push_back(discovery::toJSON(f));
        reply["tvs"] = std::move(list);
    }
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

}  // namespace zs::service
