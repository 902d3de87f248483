#include "service/app.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include "common/http_get.hpp"
#include "common/number.hpp"
#include "platform/platform.hpp"
#include "service/endpoints.hpp"
#include "service/server.hpp"

namespace zs::service {

namespace {

constexpr std::chrono::milliseconds kQuitDelay{300};
constexpr std::chrono::milliseconds kHelloLimit{3000};
constexpr std::chrono::milliseconds kServeAgainPause{100};

// Whether the program on 127.0.0.1:port is a copy of this tool: its "/api/hello" answers
// 200 with the members this copy's own answer has (isHello).
bool servesThisTool(std::int64_t port) {
    http::GetOptions o;
    o.limit = kHelloLimit;
    o.noProxy = true;
    o.postBody = "{}";
    o.headers = {"X-Setup: 1", "Content-Type: application/json"};
    auto reply = http::getText("http://127.0.0.1:" + std::to_string(port) + "/api/hello", o, 4096);
    return reply && reply->status == 200 && isHello(reply->body);
}

std::string pageAddress(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

std::optional<provisioning::KeepAsking> parseKeepAsking(const std::optional<std::string>& env) {
    provisioning::KeepAsking k;
    if (!env || env->empty()) return k;
    constexpr std::int64_t kMostMs = 3'600'000;
    std::vector<std::int64_t> ms;
    std::string_view rest(*env);
    for (;;) {
        const auto comma = rest.find(',');
        auto v = parseInt64(rest.substr(0, comma));
        if (!v || *v < 1 || *v > kMostMs) return std::nullopt;
        ms.push_back(*v);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ms.size() < 2 || ms.size() > 3) return std::nullopt;
    k.pause = std::chrono::milliseconds(ms[0]);
    k.limit = std::chrono::milliseconds(ms[1]);
    if (ms.size() == 3) {
        // The system counts keep-alive times in whole seconds.
        const auto probe = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(ms[2]));
        k.keepAlive.idle = probe;
        k.keepAlive.interval = probe;
    }
    return k;
}

Result<AppConfig> configFromBuild(provisioning::FeedConfig feed) {
    AppConfig c;
    auto ui = parseUiPort(platform::getEnv("ZANDOLIN_SETUP_UI_PORT"));
    if (!ui) return fail(ErrorKind::Io, "ZANDOLIN_SETUP_UI_PORT is not a port");
    c.uiPort = *ui;
    auto adb = parseAdbPort(platform::getEnv("ZANDOLIN_SETUP_ADB_PORT"));
    if (!adb) return fail(ErrorKind::Io, "ZANDOLIN_SETUP_ADB_PORT is not a port");
    c.adbPort = *adb;
    auto keep = parseKeepAsking(platform::getEnv("ZANDOLIN_SETUP_KEEP_ASKING_MS"));
    if (!keep)
        return fail(ErrorKind::Io, "ZANDOLIN_SETUP_KEEP_ASKING_MS is not <pause ms>,<bound ms>[,<probe ms>]");
    c.keepAsking = *keep;
    c.keyDir = adb::KeyStore::defaultDir();
    c.feed = std::move(feed);
    return c;
}

App::App(AppConfig cfg)
    : cfg_(std::move(cfg)),
      siteLog_(cfg_.keyDir),
      search_(cfg_.adbPort, [this](const discovery::Found& f) { siteLog_.found({f}); }),
      registry_(provisioning::kMaxJobs, [this](const provisioning::Job& j) { siteLog_.jobChanged(j); }),
      keys_(cfg_.keyDir),
      store_(cfg_.keyDir, cfg_.feed.maxPackage),
      feed_(cfg_.feed, &store_),
      activations_(provisioning::Workflow{registry_, keys_, feed_,
                                          provisioning::tcpDialer(cfg_.adbPort, cfg_.keepAsking.keepAlive),
                                          cfg_.keepAsking}),
      watchdog_(
          activity_, [this] { return activations_.anyRunning() || search_.running(); },
          [this] { endAt(std::chrono::steady_clock::now()); }) {}

int App::run() {
    http::globalInit();
    auto server = Server::bind(cfg_.uiPort);
    if (!server && server.error().is(ErrorKind::InUse)) {
        if (servesThisTool(cfg_.uiPort)) {
            // A first copy already serves here: bring it forward.
            platform::openBrowser(pageAddress(cfg_.uiPort), cfg_.browserDescriptorLimit);
            return 0;
        }
        // Another program holds the port: the browser must not be sent to it. Serve on a
        // port of the system's choosing instead.
        server = Server::bindAnyPort();
    }
    // No port could be had (no loopback, nothing left): there is no page to open.
    if (!server) return 1;
    const std::int64_t port = (*server)->port();
    const std::string page = pageAddress(port);
    Services services{activity_,
                      registry_,
                      feed_,
                      activations_,
                      [this] { endAt(std::chrono::steady_clock::now() + kQuitDelay); },
                      cfg_.adbPort,
                      siteLog_,
                      search_};
    // The log is this copy's from here on.
    siteLog_.start();
    Router router = makeRouter(services);
    Handler handler = hostOnly(port, [&router](const Request& q, Response& r) { router(q, r); });

    watchdog_.start();
    platform::openBrowser(page, cfg_.browserDescriptorLimit);
    std::stop_source serving;
    std::jthread accept([&] {
        // No exception may leave the task (it would end the process). One that ends a
        // round of serving (memory ran out while a connection was taken) leaves the
        // listener open, and it is served again after a pause.
        while (!serving.stop_requested()) {
            try {
                (*server)->serve(handler, serving.get_token());
                break;
            } catch (...) {
            }
            std::this_thread::sleep_for(kServeAgainPause);
        }
        endAt(std::chrono::steady_clock::now());  // the listener failed, or the end has come
    });
    const auto at = waitForEnd();
    // Every wait of every activation and connection ends now. Nothing is joined: a task
    // inside libcurl or a name look-up may not notice for a while, and the end waits for
    // nobody.
    activations_.requestStop();
    search_.requestStop();
    feed_.requestStop();
    serving.request_stop();
    // What the site log has been told is written before the end (a moment at most), and its
    // file alone then holds it: the store is never destroyed, so nothing else folds the
    // write-ahead log back. Only once the writing task is idle: a disk that stalls it must not
    // hold the end.
    if (siteLog_.flush(std::chrono::seconds(1))) siteLog_.checkpoint();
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
