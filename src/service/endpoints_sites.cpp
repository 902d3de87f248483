// "/api/sites", "/api/site" and "/api/forget": the page's way into the site log.
#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

void sitesHandler(const Services& s, const Request&, Response& res) { writeJSON(res, s.sites.sitesJSON()); }

// {"id": n}: work goes on at that site, and its TVs come back; {"new": true}: a new site.
void siteHandler(const Services& s, const Request& req, Response& res) {
    const SiteBody body = decodeSiteBody(req.body);
    if (body.fresh) {
        s.sites.newSite(body.name);
        writeJSON(res, nlohmann::ordered_json::object());
        return;
    }
    if (body.id == 0) {
        refuse(res, 400, "bad site");
        return;
    }
    auto site = s.sites.useSite(body.id);
    if (!site) {
        refuse(res, 404, "no such site");
        return;
    }
    writeJSON(res, *site);
}

void forgetHandler(const Services& s, const Request& req, Response& res) {
    const SiteBody body = decodeSiteBody(req.body);
    if (body.id == 0) {
        refuse(res, 400, "bad site");
        return;
    }
    if (auto err = s.sites.forget(body.id)) {
        refuse(res, 500, "the site could not be forgotten");
        return;
    }
    writeJSON(res, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace zs::service
