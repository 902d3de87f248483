// The program's entry: everything long-lived is made and wired by App (service/app.hpp).
// The release feed is the build's (ZANDOLIN_FEED_HOST and ZANDOLIN_FEED_CA_FILE, given to
// this file alone), so each program of a build is fixed to one feed.
#include <utility>

#include "platform/platform.hpp"
#include "provisioning/feed.hpp"
#include "service/app.hpp"

int main() {
    const auto startLimit = zs::platform::raiseDescriptorLimit();
    zs::platform::tuneMemory();
    auto cfg =
        zs::service::configFromBuild(zs::provisioning::feedOn(ZANDOLIN_FEED_HOST, ZANDOLIN_FEED_CA_FILE));
    // A setting that names no port: nothing can be served, and no page is opened.
    if (!cfg) return 1;
    cfg->browserDescriptorLimit = startLimit;
    zs::service::App app(std::move(*cfg));
    return app.run();
}
