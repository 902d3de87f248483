#include "service/app.hpp"

#include <cstdlib>
#include <thread>

#include "common/http_get.hpp"
#include "platform/platform.hpp"
#include "service/endpoints.hpp"
#include "service/server.hpp"

namespace zs::service {

namespace {
constexpr std::chrono::milliseconds kQuitDelay{300};
}  // namespace

AppConfig configFromBuild() {
    AppConfig c;
    c.uiPort = parseUiPort(platform::getEnv("ZANDOLIN_SETUP_UI_PORT"));
    c.keyDir = adb::KeyStore::defaultDir();
    c.feed = provisioning::feedOn(ZANDOLIN_FEED_HOST, ZANDOLIN_FEED_CA_FILE);
    return c;
}

App::App(AppConfig cfg)
    : cfg_(std::move(cfg)),
      keys_(cfg_.keyDir),
      feed_(cfg_.feed),
      activations_(provisioning::Workflow{registry_, keys_, feed_, provisioning::tcpDialer()}),
      watchdog_(activity_, [this] { return activations_.anyRunning(); },
                [this] { endAt(std::chrono::steady_clock::now()); }) {}

int App::run() {
    const std::string page = "http://127.0.0.1:" + std::to_string(cfg_.uiPort) + "/";
    auto server = Server::bind(cfg_.uiPort);
    if (!server) {
        // A first copy already serves here (or the port is unusable): bring it forward.
        platform::openBrowser(page);
        return 0;
    }
    http::globalInit();
    Services services{activity_, registry_, feed_, activations_,
                      [this] { endAt(std::chrono::steady_clock::now() + kQuitDelay); }};
    Router router = makeRouter(services);
    Handler handler = hostOnly(cfg_.uiPort, [&router](const Request& q, Response& r) { router(q, r); });

    watchdog_.start();
    platform::openBrowser(page);
    std::stop_source serving;
    std::jthread accept([&] {
        (*server)->serve(handler, serving.get_token());
        endAt(std::chrono::steady_clock::now());  // the listener failed
    });
    const auto at = waitForEnd();
    // Every wait of every activation and connection ends now. Nothing is joined: a task
    // inside libcurl or a name look-up may not notice for a while, and the end waits for
    // nobody.
    activations_.requestStop();
    serving.request_stop();
    std::this_thread::sleep_until(at);
    std::_Exit(0);
}

void App::endAt(std::chrono::steady_clock::time_point at) {
    MutexLock lk(endMu_);
    if (end_) return;
    end_ = at;
    endCv_.notify_all();
}

std::chrono::steady_clock::time_point App::waitForEnd() {
    MutexLock lk(endMu_);
    lk.wait(endCv_, [this]() REQUIRES(endMu_) { return end_.has_value(); });
    return *end_;
}

}  // namespace zs::service
