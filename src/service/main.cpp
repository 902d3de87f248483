// The program's entry: everything long-lived is made and wired by App (service/app.hpp).
#include <utility>

#include "platform/platform.hpp"
#include "service/app.hpp"

int main() {
    const auto startLimit = zs::platform::raiseDescriptorLimit();
    zs::platform::tuneMemory();
    auto cfg = zs::service::configFromBuild();
    // A setting that names no port: nothing can be served, and no page is opened.
    if (!cfg) return 1;
    cfg->browserDescriptorLimit = startLimit;
    zs::service::App app(std::move(*cfg));
    return app.run();
}
