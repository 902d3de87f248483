#pragma once
// The activation workflow: one TV from its address to a running, current app, every
// step published in its job; and Activations, which starts, owns and stops the tasks
// that run it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/adb.hpp"
#include "common/error.hpp"
#include "common/mutex.hpp"
#include "provisioning/feed.hpp"
#include "provisioning/jobs.hpp"

namespace zs::provisioning {

using namespace std::chrono_literals;

// How long the TV's user has to allow this computer once the key has been offered.
inline constexpr std::chrono::milliseconds kPromptTimeout = 90s;

// The lowest Android API level the app runs on: an activation of a TV that reports a lower
// one (API 1 and up; 0 is unknown) ends with ANDROID_TOO_OLD before anything is changed.
// "/api/hello" publishes it for the page.
inline constexpr std::int64_t kMinSdk = 23;

// Opens an authenticated connection to a TV (adb::Dial in the program; a script in tests).
using Dialer = std::function<Result<adb::ConnPtr>(
    const std::string& ip, const adb::KeyPtr& key, const std::function<void()>& prompt,
    std::chrono::milliseconds keyTimeout, std::stop_token stop)>;

// adb::Dial on the TVs' ADB port (decimal text).
Dialer tcpDialer(std::string adbPort);

// What one activation uses; all of it outlives every activation (App owns it).
struct Workflow {
    Registry& registry;
    adb::KeyStore& keys;
    ReleaseFeed& release;
    Dialer dial;
};

// Runs one activation to its end on the calling task (information only: connect and
// read the device). Starts with jobReset; every failure, an exception included, ends
// the job through jobFail. stop interrupts every wait on the TV and the feed.
void activate(const Workflow& wf, const std::string& ip, bool infoOnly, std::stop_token stop = {});

// The LoadKey, then the dial with a prompt callback that shows "prompt" in the job.
Result<adb::ConnPtr> connect(const Workflow& wf, const std::string& ip, std::stop_token stop = {});

// Starts the app: the leanback launcher, then the plain launcher, then monkey.
void openApp(adb::Conn& conn);

// A launcher line the TV gave back that may be passed to "am start -n": the app's
// package, "/", and a class name of letters, digits, '.', '_' and '$' only. The line
// comes from the TV, so nothing that the shell would read as syntax may pass.
bool plainComponent(std::string_view line);

// The running activations: one task each, owned here and joined by stop() or the
// destructor. One per process, made by App.
class Activations {
   public:
    explicit Activations(Workflow wf) : wf_(std::move(wf)) {}
    ~Activations() { stop(); }
    Activations(const Activations&) = delete;
    Activations& operator=(const Activations&) = delete;

    // What "/api/start" does: when the TV has no running job, resets its job (in the
    // same registry step as the busy test) and runs the rest of the activation on a
    // task of its own. Answers what the claim found (Claimed: an activation was
    // started); never waits for it.
    Claim start(const std::string& ip, bool infoOnly) EXCLUDES(mu_);

    // Whether any job has not ended (the watchdog's question).
    bool anyRunning() const { return wf_.registry.anyRunning(); }

    // Interrupts every wait of every running activation; returns at once. Later starts
    // still claim their job but end it at once.
    void requestStop() { stop_.request_stop(); }

    // requestStop, then waits for every task to end.
    void stop() EXCLUDES(mu_);

   private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void reapEnded() REQUIRES(mu_);

    Workflow wf_;
    std::stop_source stop_;
    Mutex mu_;
    std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace zs::provisioning
