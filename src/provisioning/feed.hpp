#pragma once
// The release feed: the descriptor of the newest build (version.json) and the
// verified package download, cached in memory by the descriptor's version code and SHA-256,
// and kept on disk (PackageStore, package_store.hpp) for a TV network without internet.
#include <chrono>
#include <condition_variable>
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
// a stalled feed would otherwise hold the one fetch (and every TV waiting on it) for
// the whole 600 s limit.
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

// Whether two descriptors name the same package: the same version code and the same
// SHA-256 (in either case). A feed that rebuilds a version under the same code names
// another digest, and its package is fetched again.
bool samePackage(const Latest& a, const Latest& b);

// Downloads the package that want names and checks it against want's SHA-256. No lock,
// no state. progress, when given, gets the fraction of the declared length received so
// far; stop ends the transfer.
Result<Package> downloadPackage(const FeedConfig& feed, const Latest& want, const Progress& progress = {},
                                const std::stop_token& stop = {});

// The package kept on disk: the descriptor it was fetched with and when it was fetched.
struct StoredPackage {
    Latest info;
    std::int64_t Fetched = 0;  // ms since 1970 on this computer's clock
};

// What the page is told of a stored package, members in this order: "versionName",
// "versionCode", "fetched".
nlohmann::ordered_json storedJSON(const StoredPackage& s);

// A stored package read back and found whole: its descriptor and its bytes.
struct StoredCopy {
    StoredPackage about;
    Bytes bytes;
};

// A point in a package source's fetches, taken when an activation begins: a descriptor
// read by a fetch that started after it is as fresh as one the activation would ask
// for itself, so the activation takes that one instead of asking again.
using ReadMark = std::uint64_t;
// No fetch's descriptor counts: the read is always the caller's own.
inline constexpr ReadMark kOwnRead = UINT64_MAX;

// The release feed as the activation sees it: the newest descriptor and its package.
class ReleaseFeed {
   public:
    virtual ~ReleaseFeed() = default;
    // The newest descriptor; since, from prefetch(), lets a fetch's read answer instead.
    virtual Result<Latest> latest(const std::stop_token& stop, ReadMark since) = 0;
    // The package that want (a descriptor the caller has read) names.
    virtual Result<Package> latestAPK(const Latest& want, const Progress& progress,
                                      const std::stop_token& stop) = 0;
    // A hint that a package may soon be asked for: a feed that can, starts fetching it
    // now, in the background. Nothing waits for it and nothing fails from it. Answers
    // the mark for latest().
    virtual ReadMark prefetch() { return kOwnRead; }

    // The package kept on disk for when the feed cannot be asked, as its descriptor says
    // (its bytes are not read); empty when none is kept.
    virtual std::optional<StoredPackage> stored() { return std::nullopt; }
    // The kept package read back, when its bytes still match its SHA-256; one that does
    // not is deleted, and the answer is an error.
    virtual Result<StoredCopy> storedAPK() { return fail("no package kept"); }
    // Asks the feed for the newest package and keeps it on disk ("Prepare for offline
    // use"); answers what is kept then. stop ends this wait only.
    virtual Result<StoredPackage> prepare(const std::stop_token&) { return fail("no package store"); }
};

class PackageStore;

// How a package source reaches the feed: by HTTP in the program (sourceCalls), by a
// script in tests.
struct SourceCalls {
    std::function<Result<Latest>(const std::stop_token&)> descriptor;
    std::function<Result<Package>(const Latest&, const Progress&, const std::stop_token&)> package;
};
SourceCalls sourceCalls(FeedConfig feed);

// The real feed: one per process, made by App. Holds the one cached package (keyed by
// its descriptor's version code and SHA-256) and runs at most one fetch at a time on a task of its own;
// every package a fetch brings is kept in the store (when given) before the fetch ends, outside the lock;
// whoever asks for a package while a fetch runs waits for its result and follows its
// progress from where it is. A fetch that has ended is never handed to a later caller,
// so a failure reaches only those that waited for it and the next call tries anew.
// One lock guards all of it and is never held with another.
class PackageSource final : public ReleaseFeed {
   public:
    // store, when given, outlives the source.
    explicit PackageSource(FeedConfig feed, PackageStore* store = nullptr)
        : PackageSource(sourceCalls(std::move(feed)), store) {}
    explicit PackageSource(SourceCalls calls, PackageStore* store = nullptr)
        : calls_(std::move(calls)), store_(store) {}
    ~PackageSource() override { stop(); }
    PackageSource(const PackageSource&) = delete;
    PackageSource& operator=(const PackageSource&) = delete;

    // Asks the feed, or, when a fetch started after since has read the descriptor (or
    // is reading it), takes that read. stop ends this call only.
    Result<Latest> latest(const std::stop_token& stop, ReadMark since) override EXCLUDES(mu_);

    // The cached package when it is want's; otherwise the result of the running fetch
    // (when it brings want's package) or of one started now. progress runs on the
    // calling task, without any lock held, with the fetch's latest fraction when this
    // wait begins and with each newer one. stop ends this wait only, not the fetch.
    Result<Package> latestAPK(const Latest& want, const Progress& progress,
                              const std::stop_token& stop) override EXCLUDES(mu_);

    // Starts a fetch early (it reads the descriptor first) when no package is cached, or
    // when the newest descriptor seen names another package than the cached one. Never
    // waits.
    ReadMark prefetch() override EXCLUDES(mu_);

    // The store's, without the source's lock (the store has its own, never held with it).
    std::optional<StoredPackage> stored() override EXCLUDES(mu_);
    Result<StoredCopy> storedAPK() override EXCLUDES(mu_);
    // Reads the descriptor itself, takes the package as latestAPK would (from the cache,
    // the running fetch or a new one) and keeps it in the store.
    Result<StoredPackage> prepare(const std::stop_token& stop) override EXCLUDES(mu_);

    // Ends the running fetch (its stop token) and returns at once; later fetches fail.
    void requestStop() { stop_.request_stop(); }

    // requestStop, then waits for the fetch's task to end.
    void stop() EXCLUDES(mu_);

   private:
    struct Flight {
        Flight(ReadMark id, std::optional<Latest> want) : id(id), want(std::move(want)) {}
        const ReadMark id;
        const std::optional<Latest> want;    // empty: the fetch reads the descriptor first
        std::optional<Result<Latest>> read;  // that read's answer, once it came
        std::optional<Result<Package>> result;
        double progress = -1;  // the latest fraction reported; below 0: none yet
    };
    std::shared_ptr<Flight> startLocked(std::optional<Latest> want) REQUIRES(mu_);
    Result<Package> fetch(Flight& f, const Progress& report, const std::stop_token& stop) EXCLUDES(mu_);
    Result<Package> follow(const std::shared_ptr<Flight>& f, const Progress& progress,
                           const std::stop_token& stop) EXCLUDES(mu_);

    const SourceCalls calls_;
    PackageStore* const store_;
    std::stop_source stop_;
    Mutex mu_;  // the package source's lock; never held with another lock
    std::condition_variable_any changed_;
    std::optional<Package> cached_ GUARDED_BY(mu_);
    std::optional<Latest> seen_ GUARDED_BY(mu_);        // the newest descriptor read
    ReadMark lastId_ GUARDED_BY(mu_) = 0;               // the id of the last fetch started
    std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);    // the running or last fetch
    std::shared_ptr<Flight> lastRead_ GUARDED_BY(mu_);  // the last fetch that read the descriptor
    std::jthread worker_ GUARDED_BY(mu_);
};

}  // namespace zs::provisioning
