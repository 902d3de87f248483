// The program's entry: bind the loopback port, open the browser on the page, serve.
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "provisioning/jobs.hpp"
#include "service/endpoints.hpp"
#include "service/server.hpp"
#include "service/watchdog.hpp"

int main() {
    using namespace zs::service;
    Router router = makeRouter();
    std::int64_t port = parseUiPort(zs::platform::getEnv("ZANDOLIN_SETUP_UI_PORT"));
    std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";

    auto server = Server::bind(port);
    if (!server) {
        // A first copy already serves here (or the port is unusable): bring it forward.
        zs::platform::openBrowser(page);
        return 0;
    }
    setJobsRunningProbe([] { return zs::provisioning::registry().anyRunning(); });
    startWatchdog();
    zs::platform::openBrowser(page);
    (*server)->serve(hostOnly(port, [router](const Request& q, Response& r) { router(q, r); }));
    return 0;
}
