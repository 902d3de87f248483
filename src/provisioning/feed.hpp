#pragma once
// The release feed: the descriptor of the newest build (version.json) and the
// verified package download, cached in memory by version code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"

namespace zs::provisioning {

using namespace std::chrono_literals;

struct Latest {
    std::int64_t VersionCode = 0;
    std::string VersionName;
    std::string URL;
    std::string SHA256;
};

nlohmann::ordered_json latestJSON(const Latest& l);

// Reads the first JSON value of a version.json body: one object, keys without regard
// to letter case (the last matching key wins), "url" and "sha256" required non-empty.
// Nesting deeper than kMaxJSONDepth is refused; no error text quotes a value.
Result<Latest> parseLatest(std::string_view body);

// The largest package taken from the feed. Today's app is a few tens of MiB; the whole
// package is held in memory, so a feed that sends without end must be cut off somewhere.
inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{512} << 20;
// A package transfer slower than this many bytes per second for kLowSpeedTime ends:
// a stalled feed would otherwise hold the download lock (and every TV waiting on it)
// for the whole 600 s limit.
inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedTime = 30s;
// Deepest nesting read from version.json (the document itself is flat); deeper
// documents are refused before they are built.
inline constexpr int kMaxJSONDepth = 64;
// The longest error text taken from the JSON reader (its message can quote the body).
inline constexpr std::size_t kMaxReaderErrorBytes = 300;
// The longest version name kept (it is shown on the page).
inline constexpr std::size_t kMaxVersionNameBytes = 256;

// Where the feed lives and how long its requests may take.
struct FeedConfig {
    std::string versionURL;  // the full address of version.json
    std::string caFile;      // PEM roots to trust instead of the platform's; empty: platform's
    std::chrono::seconds infoLimit = 20s;
    std::chrono::seconds downloadLimit = 600s;
    std::int64_t maxPackage = kMaxPackageBytes;
    long lowSpeedBytes = kLowSpeedBytes;
    std::chrono::seconds lowSpeedTime = kLowSpeedTime;
};

// The feed on host (optionally "host:port"): "https://" + host + "/download/version.json",
// trusting caFile's roots when it is not empty.
FeedConfig feedOn(const std::string& host, const std::string& caFile);

// The first "src=app" of the package address becomes "src=setup"; nothing else changes.
std::string downloadAddress(std::string url);

// Fetches and validates the descriptor. No lock, no state: may run any number at once.
Result<Latest> latestInfo(const FeedConfig& feed, const std::stop_token& stop = {});

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
struct Package {
    Bytes bytes;
    Latest info;
};
using Progress = std::function<void(double)>;

// The download lock and the one-slot package cache. Downloads run one at a time; a
// caller that waited finds the package cached when the version code has not changed.
class PackageCache {
   public:
    // progress, when given, runs with the download lock held and gets the fraction of
    // the declared length received so far. stop ends a running download.
    Result<Package> latestAPK(const FeedConfig& feed, const Progress& progress = {},
                              const std::stop_token& stop = {}) EXCLUDES(downloadMu_);

   private:
    Mutex downloadMu_;  // the download lock; taken before the fetch lock (progress)
    std::optional<Package> cached_ GUARDED_BY(downloadMu_);
};

// The one package fetch that every caller shares. At most one fetch runs at a time, on
// a task owned here; whoever asks while it runs waits for its result and follows its
// progress from where it is. A fetch that has ended is never handed to a later caller,
// so a failure reaches only those that waited for it and the next call tries anew.
class SharedDownload {
   public:
    using Fetch = std::function<Result<Package>(const Progress&, const std::stop_token&)>;
    explicit SharedDownload(Fetch fetch) : fetch_(std::move(fetch)) {}
    ~SharedDownload() { stop(); }
    SharedDownload(const SharedDownload&) = delete;
    SharedDownload& operator=(const SharedDownload&) = delete;

    // Starts a fetch in the background unless one is running; never waits.
    void start() EXCLUDES(mu_);

    // The result of the running fetch, or of one started now. progress runs on the
    // calling task, without any lock held, with the fetch's latest fraction when this
    // wait begins and with each newer one. stop ends this wait only, not the fetch.
    Result<Package> wait(const Progress& progress, const std::stop_token& stop) EXCLUDES(mu_);

    // Ends the running fetch (its stop token) and returns at once; later fetches fail.
    void requestStop() { stop_.request_stop(); }

    // requestStop, then waits for the fetch's task to end.
    void stop() EXCLUDES(mu_);

   private:
    struct Flight {
        std::optional<Result<Package>> result;
        double progress = -1;  // the latest fraction reported; below 0: none yet
    };
    std::shared_ptr<Flight> startLocked() REQUIRES(mu_);

    const Fetch fetch_;
    std::stop_source stop_;
    Mutex mu_;  // taken after the download lock (progress), never with the registry lock
    std::condition_variable_any changed_;
    std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);
    std::jthread worker_ GUARDED_BY(mu_);
};

// The release feed as the activation sees it: the newest descriptor and its package.
class ReleaseFeed {
   public:
    virtual ~ReleaseFeed() = default;
    virtual Result<Latest> latest(const std::stop_token& stop) = 0;
    virtual Result<Package> latestAPK(const Progress& progress, const std::stop_token& stop) = 0;
    // A hint that a package may soon be asked for: a feed that can, starts fetching it
    // now, in the background. Nothing waits for it and nothing fails from it.
    virtual void prefetch() {}
};

// The real feed: one per process, made by main; owns the package cache and the one
// shared package fetch.
class FeedClient final : public ReleaseFeed {
   public:
    explicit FeedClient(FeedConfig cfg) : cfg_(std::move(cfg)) {}
    const FeedConfig& config() const { return cfg_; }

    Result<Latest> latest(const std::stop_token& stop) override EXCLUDES(knownMu_);
    // Joins the running fetch, or starts one (which checks the descriptor as the cache does).
    Result<Package> latestAPK(const Progress& progress, const std::stop_token& stop) override {
        return shared_.wait(progress, stop);
    }
    // Starts the fetch early when no package is cached yet, or when the newest descriptor
    // seen names another version than the cached package.
    void prefetch() override EXCLUDES(knownMu_);

    // Ends a running fetch; returns at once (the destructor waits for it).
    void requestStop() { shared_.requestStop(); }

   private:
    Result<Package> fetch(const Progress& progress, const std::stop_token& stop) EXCLUDES(knownMu_);

    const FeedConfig cfg_;
    PackageCache cache_;
    Mutex knownMu_;                                                // never held with another lock
    std::optional<std::int64_t> seenCode_ GUARDED_BY(knownMu_);    // the newest descriptor read
    std::optional<std::int64_t> cachedCode_ GUARDED_BY(knownMu_);  // the package the cache holds
    // Last, so it ends (and joins its task) before the cache and settings it uses go.
    SharedDownload shared_{[this](const Progress& p, const std::stop_token& s) { return fetch(p, s); }};
};

}  // namespace zs::provisioning
