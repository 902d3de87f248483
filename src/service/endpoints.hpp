#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "discovery/search.hpp"
#include "provisioning/activate.hpp"
#include "provisioning/feed.hpp"
#include "provisioning/jobs.hpp"
#include "service/guards.hpp"
#include "service/http.hpp"
#include "service/site_recorder.hpp"

namespace zs::service {

// The decoded body of "/api/start", "/api/stop" and "/api/probe". Decoding is lenient:
// whatever could not be decoded stays empty or false; only a "keepAsking" that is not a
// boolean is marked (badKeepAsking), since a run would otherwise quietly not keep asking.
struct IPBody {
    std::string ip;
    bool info = false;
    bool keepAsking = false;
    bool badKeepAsking = false;
};
IPBody decodeIPBody(const std::string& body);

// What the handlers reach; App owns all of it.
struct Services {
    Activity& activity;
    provisioning::Registry& registry;
    provisioning::ReleaseFeed& release;
    provisioning::Activations& activations;
    std::function<void()> quit;  // ends the process about 300 ms later; returns at once
    std::string adbPort;         // the TVs' ADB port, decimal text
    SiteRecorder& sites;         // the site log
    discovery::Search& search;   // the search of typed ranges
};

// The ranges of a "/api/search" body ({"ranges": "<text as typed>"}, the key matched as
// "/api/start"'s are); empty when there are none.
std::string decodeRangesBody(const std::string& body);

// The decoded body of "/api/site" and "/api/forget": a site's id (0 when none was given) and
// whether a new site begins.
struct SiteBody {
    std::int64_t id = 0;
    bool fresh = false;
    std::string name;  // a new site's name as typed (bounded by the site rule), or empty
};
SiteBody decodeSiteBody(const std::string& body);

// The service's description for the page, members in this order: "os", "version" (texts),
// "feedSite" (the release feed's web site the page names), "minSdk" (the lowest Android API
// level the app runs on), "steps" (every step a job is ever at). Later additions come after.
nlohmann::ordered_json helloJSON();

// Whether body is a "/api/hello" answer of this tool: a JSON object of helloJSON's members, in
// its order and of its types. A second copy hands the browser over to such a first copy only.
bool isHello(std::string_view body);

void helloHandler(const Request&, Response&);
void quitHandler(const Services&, const Request&, Response&);
void scanHandler(const Services&, const Request&, Response&);
void probeHandler(const Services&, const Request&, Response&);
void searchHandler(const Services&, const Request&, Response&);
void searchStateHandler(const Services&, const Request&, Response&);
void searchStopHandler(const Services&, const Request&, Response&);
void networksHandler(const Services&, const Request&, Response&);
void startHandler(const Services&, const Request&, Response&);
void stopHandler(const Services&, const Request&, Response&);
void jobsHandler(const Services&, const Request&, Response&);
void latestHandler(const Services&, const Request&, Response&);
void sitesHandler(const Services&, const Request&, Response&);
void siteHandler(const Services&, const Request&, Response&);
void forgetHandler(const Services&, const Request&, Response&);
void prepareHandler(const Services&, const Request&, Response&);

// The page's Content-Security-Policy: nothing but the page's own files (its scripts are
// module files of the folder, none inline), inline styles, and no framing by any other page.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page folder (src/ui, compiled in): "/" is index.html, "/index.html" redirects to "/",
// every other file of the folder is served at its exact path with its media type; the rest is
// 404. Every file carries the policy, X-Frame-Options DENY (never to be framed) and nosniff.
Handler pageFolder();

// The full route table, in registration order, each API route behind the guard.
Router makeRouter(const Services& services);

}  // namespace zs::service
