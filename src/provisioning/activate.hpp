#pragma once
// The activation workflow: one TV from its address to a running, current app, every
// step published in its job; and Activations, which starts, owns and stops the tasks
// that run it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// A run that keeps asking ("keepAsking" of "/api/start") holds the TV's dialog open
// instead of giving up after kPromptTimeout. When the TV closes the connection (its user
// declined, it restarted or fell asleep) it dials again after pause, so a "Deny" pressed by
// mistake can be answered again; it gives up (UNAUTHORIZED) once limit has passed since the
// first dialog. A TV that vanishes without closing (power pulled, Wi-Fi gone) is noticed by
// the connection's keep-alive, which tcpDialer sets on every connection: that dial fails, and
// the next ones (each bounded by the connect limit while the TV is away) follow the same
// pause until it answers again or the bound has passed. Tests shorten all three.
struct KeepAsking {
    std::chrono::milliseconds pause{30s};
    std::chrono::milliseconds limit{std::chrono::minutes(60)};
    adb::KeepAlive keepAlive{};
};

// The lowest Android API level the app runs on: an activation of a TV that reports a lower
// one (API 1 and up; 0 is unknown) ends with ANDROID_TOO_OLD before anything is changed.
// "/api/hello" publishes it for the page.
inline constexpr std::int64_t kMinSdk = 23;

// Opens an authenticated connection to a TV (adb::Dial in the program; a script in tests).
using Dialer = std::function<Result<adb::ConnPtr>(
    const std::string& ip, const adb::KeyPtr& key, const std::function<void()>& prompt,
    std::chrono::milliseconds keyTimeout, std::stop_token stop)>;

// adb::Dial on the TVs' ADB port (decimal text), with keepAlive on each connection.
Dialer tcpDialer(std::string adbPort, adb::KeepAlive keepAlive = {});

// What one activation uses; all of it outlives every activation (App owns it).
struct Workflow {
    Registry& registry;
    adb::KeyStore& keys;
    ReleaseFeed& release;
    Dialer dial;
    KeepAsking keepAsking{};
};

// What one run is asked to do.
struct RunOptions {
    bool infoOnly = false;    // connect and read the device, change nothing
    bool keepAsking = false;  // at the prompt, ask until allowed or wf.keepAsking.limit
};

// Runs one activation to its end on the calling task. Starts with jobReset; every failure,
// an exception included, ends the job through jobFail. stop interrupts every wait on the
// TV and the feed; when stopHere is given and set once stop was raised, the job ends with
// STOPPED (the technician stopped this TV) instead of the interrupted wait's own failure.
void activate(const Workflow& wf, const std::string& ip, RunOptions opts, std::stop_token stop = {},
              const std::atomic<bool>* stopHere = nullptr);
inline void activate(const Workflow& wf, const std::string& ip, bool infoOnly, std::stop_token stop = {}) {
    activate(wf, ip, RunOptions{infoOnly, false}, std::move(stop));
}

// The LoadKey, then the dial with a prompt callback that shows "prompt" in the job (with the
// time left and one more dialog counted). With keepAsking, a dial that reached the prompt and
// failed is made again after wf.keepAsking.pause, one at a time, until the TV lets this
// computer in, stop is raised, or wf.keepAsking.limit has passed since the first dialog
// (errUnauthorized).
Result<adb::ConnPtr> connect(const Workflow& wf, const std::string& ip, std::stop_token stop = {},
                             bool keepAsking = false);

// Starts the app: the leanback launcher, then the plain launcher, then monkey.
void openApp(adb::Conn& conn);

// The start of the app as a sequence of shell commands, each decided by the output of the
// one before, so a caller can send each beside other commands: resolve the leanback
// launcher, start what it names, else the same with the plain launcher, else monkey.
class AppStart {
   public:
    // The command to send now; none once the app is started or monkey was sent.
    std::optional<std::string> next() const;
    // The output of the command next() gave.
    void answer(const std::string& output);

   private:
    enum class Stage { Resolve, Start, Monkey, Done };
    Stage stage_ = Stage::Resolve;
    int category_ = 0;  // 0: leanback launcher, 1: plain launcher
    std::string component_;
};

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
    Claim start(const std::string& ip, bool infoOnly, bool keepAsking = false) EXCLUDES(mu_);

    // What "/api/stop" does: raises the stop of the TV's running activation, whose job
    // then ends with STOPPED (an install in progress is cut off as a quit cuts it off, so
    // the TV keeps the app it had); returns at once. False when no activation of that TV
    // runs.
    bool stopOne(const std::string& ip) EXCLUDES(mu_);

    // Whether any job has not ended (the watchdog's question).
    bool anyRunning() const { return wf_.registry.anyRunning(); }

    // Interrupts every wait of every running activation (each task's own stop follows this
    // one); returns at once. Later starts still claim their job but end it at once.
    void requestStop() { stop_.request_stop(); }

    // requestStop, then waits for every task to end.
    void stop() EXCLUDES(mu_);

   private:
    // What a task and the list share: whether it has ended, its own stop (raised by
    // stopOne and by the stop of all), and whether stopOne raised it.
    struct Shared {
        std::string ip;
        std::stop_source stop;
        std::atomic<bool> ended{false};
        std::atomic<bool> stoppedHere{false};
    };
    struct Task {
        std::jthread thread;
        std::shared_ptr<Shared> shared;
    };
    void reapEnded() REQUIRES(mu_);

    Workflow wf_;
    std::stop_source stop_;
    Mutex mu_;
    std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace zs::provisioning
