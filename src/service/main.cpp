// The program's entry: everything long-lived is made and wired by App (service/app.hpp).
#include "platform/platform.hpp"
#include "service/app.hpp"

int main() {
    zs::platform::raiseDescriptorLimit();
    zs::platform::tuneMemory();
    zs::service::App app(zs::service::configFromBuild());
    return app.run();
}
