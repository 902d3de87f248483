#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "provisioning/activate.hpp"
#include "provisioning/feed.hpp"
#include "provisioning/jobs.hpp"
#include "service/guards.hpp"
#include "service/http.hpp"

namespace zs::service {

// The decoded body of "/api/start" and "/api/probe". Decoding is lenient: whatever
// could not be decoded stays empty or false.
struct IPBody {
    std::string ip;
    bool info = false;
};
IPBody decodeIPBody(const std::string& body);

// What the handlers reach; main owns all of it.
struct Services {
    Activity& activity;
    provisioning::Registry& registry;
    provisioning::ReleaseFeed& release;
    provisioning::Activations& activations;
    std::function<void()> quit;  // ends the process about 300 ms later; returns at once
};

// The service's description for the page, members in this order: "os", "version" (texts),
// "feedSite" (the release feed's web site the page names), "minSdk" (the lowest Android API
// level the app runs on), "steps" (every step a job is ever at). Later additions come after.
nlohmann::ordered_json helloJSON();

// Whether body is a "/api/hello" answer of this tool: a JSON object of helloJSON's members, in
// its order and of its types. A second copy hands the browser over to such a first copy only.
bool isHello(std::string_view body);

void helloHandler(const Request&, Response&);
void quitHandler(const Services&, const Request&, Response&);
void scanHandler(const Request&, Response&);
void probeHandler(const Request&, Response&);
void startHandler(const Services&, const Request&, Response&);
void jobsHandler(const Services&, const Request&, Response&);
void latestHandler(const Services&, const Request&, Response&);

// The page's Content-Security-Policy: nothing but the page itself, its own inline
// scripts by their SHA-256 (every <script> block of html), inline styles, and no
// framing by any other page.
std::string pagePolicy(std::string_view html);

// The page folder: "/" is the page (never to be framed), "/index.html" redirects to "/",
// the rest is 404.
Handler pageFolder();

// The full route table, in registration order, each API route behind the guard.
Router makeRouter(const Services& services);

}  // namespace zs::service
