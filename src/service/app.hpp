#pragma once
// The program's long-lived objects, made and wired in one place. Each lives as long as
// the App; the members below are listed in the order they are made.
//
//   activity     last API call (the activity lock)         touched by every API call
//   siteLog      the site log and its writing task          told by the registry and the search
//                (the recorder's lock; the store's lock)
//   search       the search of typed ranges, one at a time  "/api/search…"; keeps the program up
//                (its lock; each run's lock)
//   registry     one job per TV (the registry lock)         written by activations, read by "/api/jobs"
//   keys         the RSA key, loaded once                   used by every activation
//   store        the package kept on disk (its own lock)    the feed, "/api/latest", "/api/prepare"
//   feed         release feed, cached package, one fetch task "/api/latest", activations
//                (the package source's lock)
//   activations  one task per running activation            started by "/api/start"
//   watchdog     one task, wakes every 15 s                 ends the program when idle
//   server       the accept task and one task per connection
//
// Lock order: no lock is held with another (the package store's, the package source's, the
// registry's, the activity lock, the activations' list, the recorder's, the site log store's,
// the search's and a search run's, endMu_ here).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "adb/adb.hpp"
#include "common/mutex.hpp"
#include "discovery/search.hpp"
#include "provisioning/activate.hpp"
#include "provisioning/feed.hpp"
#include "provisioning/jobs.hpp"
#include "provisioning/package_store.hpp"
#include "service/guards.hpp"
#include "service/site_recorder.hpp"
#include "service/watchdog.hpp"

namespace zs::service {

// The settings of one run, read once at start and passed down from here.
struct AppConfig {
    std::int64_t uiPort = kDefaultUiPort;
    std::string adbPort = kDefaultAdbPort;  // the TVs' ADB port, decimal text
    std::string keyDir;                     // where the key file lives, and the kept package
    provisioning::FeedConfig feed;          // the release feed of this build
    provisioning::KeepAsking keepAsking;    // the pause and bound of a run that keeps asking
    // The soft descriptor limit the program started with, before it raised its own: the
    // browser it opens gets this one. Empty: nothing was raised.
    std::optional<std::uint64_t> browserDescriptorLimit;
};

// The pause and the bound of a run that keeps asking from ZANDOLIN_SETUP_KEEP_ASKING_MS, the
// tests' way to shorten them: "<pause ms>,<bound ms>[,<probe ms>]", each 1 to 3600000; the
// third, when given, is both the silence before the first keep-alive probe and the time
// between probes of every TV connection, rounded up to whole seconds (the way to see a TV
// that vanished within a test). Unset or empty give the defaults (30 s, 60 min; 10 s and
// 5 s); anything else is nullopt, and the program cannot start.
std::optional<provisioning::KeepAsking> parseKeepAsking(const std::optional<std::string>& env);

// The build's settings and the environment: ZANDOLIN_SETUP_UI_PORT,
// ZANDOLIN_SETUP_ADB_PORT and ZANDOLIN_SETUP_KEEP_ASKING_MS, the release feed the program was
// built for (fixed in its main: nothing at run time can change it), the key folder of the
// platform. Fails (kind Io, naming the variable) when a variable holds no usable port.
Result<AppConfig> configFromBuild(provisioning::FeedConfig feed);

class App {
   public:
    explicit App(AppConfig cfg);

    // Binds the page's port, opens the browser and serves until the program should end
    // (quit, idle, or a failed listener); then ends the process. When a first copy serves
    // on the port, only opens the browser on it and returns 0; another program there makes
    // it serve on a port of the system's choosing. When no port can be bound at all,
    // returns 1 without opening anything.
    int run();

   private:
    // The end comes at `at` (now, or 300 ms after a quit's reply); the first request wins.
    void endAt(std::chrono::steady_clock::time_point at) EXCLUDES(endMu_);
    std::chrono::steady_clock::time_point waitForEnd() EXCLUDES(endMu_);

    const AppConfig cfg_;
    Activity activity_;
    SiteRecorder siteLog_;
    discovery::Search search_;
    provisioning::Registry registry_;
    adb::KeyStore keys_;
    provisioning::PackageStore store_;
    provisioning::PackageSource feed_;
    provisioning::Activations activations_;
    Watchdog watchdog_;

    Mutex endMu_;
    std::condition_variable endCv_;
    std::optional<std::chrono::steady_clock::time_point> end_ GUARDED_BY(endMu_);
};

}  // namespace zs::service
