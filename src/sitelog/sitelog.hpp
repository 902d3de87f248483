#pragma once
// The site log: the technician's record of a job at a site, kept across reloads, restarts
// and days in one SQLite file beside the key ("site-log.db"). It holds the sites, every TV
// seen at each, and every read and activation of those TVs. It is not a diagnostic log:
// nothing about the program's own workings goes in.
//
// One Store per process, opened once with the key's folder. Every member function may be
// called from any thread at once: each takes the store's lock alone, runs its statements
// (one transaction per change) and lets go. Never call it while holding another lock (the
// registry lock, the package source's lock, ...): a change may wait for the disk.
//
// The store never gives up on the job: a damaged or foreign file is moved aside and a new
// log started (reported once by takeMovedAside); a folder that cannot be written or a disk
// that fills up turns the store into an in-memory log of the same schema (health() says the
// log is not being kept, and why). Changes then still succeed; they are lost at exit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"

namespace zs::sitelog {

class Connection;  // one SQLite connection and its prepared statements (store.cpp)

// The log's file name in the folder the store is given.
inline constexpr const char* kFileName = "site-log.db";

// Texts are cut to these many bytes (at a whole UTF-8 character, cutUtf8) before they are
// stored. The TV's texts and a failure's message keep the bounds the reading of a TV and the
// job registry already apply, so nothing the page shows today is cut shorter.
inline constexpr std::size_t kMaxFieldBytes = 256;    // maker, model, name, hotel, room, versions
inline constexpr std::size_t kMaxMessageBytes = 512;  // a run's message
inline constexpr std::size_t kMaxCodeBytes = 64;      // a run's code ("REFUSED", ...)
inline constexpr std::size_t kMaxStepBytes = 32;      // one step's name
inline constexpr std::size_t kMaxStepsBytes = 256;    // the steps a run reached, comma-joined
inline constexpr std::size_t kMaxAddressBytes = 64;   // an IPv4 or IPv6 address as text
inline constexpr std::size_t kMaxSearchBytes = 1024;  // the ranges of one search as typed
inline constexpr std::size_t kKeptSearches = 8;       // searches a site remembers

// --- the site rule ---------------------------------------------------------------------------

// How a site got its name.
enum class Naming { Hotel, Typed, Network };

struct SiteName {
    std::string name;
    Naming naming = Naming::Network;
};

// The site a TV's records belong to: the hotel the TVs report (trimmed, bounded), else the
// name the technician typed, else "network a.b.c.0/N" for an IPv4 address and prefix length
// (the address's network part). Nothing when all three are empty or the address is no IPv4
// address or the prefix not within 0..32.
std::optional<SiteName> siteName(std::string_view hotel, std::string_view typed, std::string_view address,
                                 int prefix);

// Whether a serial number read from a TV can tell it apart from others: not empty, not
// "unknown", not the placeholder many builds ship with ("0123456789ABCDEF").
bool usableSerial(std::string_view serial);

// --- records ---------------------------------------------------------------------------------

using SiteId = std::int64_t;
using TvId = std::int64_t;
using RunId = std::int64_t;

// What a read of a TV found. An unset member leaves what the log holds; a set one replaces it
// (an empty text too). The serial number is also the TV's identity (see Store::sawTv).
struct Facts {
    std::optional<std::string> serial;
    std::optional<std::string> maker;
    std::optional<std::string> model;
    std::optional<std::string> name;
    std::optional<std::int64_t> sdk;  // Android API level
    std::optional<std::string> hotel;
    std::optional<std::string> room;
    std::optional<std::string> versionName;  // the app's, when installed
    std::optional<std::int64_t> versionCode;
    std::optional<bool> overlay;
};

enum class RunKind { Read, Activate };

// Running until ended; a run that was running when the program ended (killed, power lost)
// is Interrupted from the next open on.
enum class Outcome { Running, Done, Failed, Interrupted };

// How a run ended. Times are the service's wall clock in milliseconds since 1970.
struct RunEnd {
    Outcome outcome = Outcome::Done;  // Done or Failed
    std::int64_t endedMs = 0;
    std::string code;     // the failure's code, or empty
    std::string message;  // the failure's message, or empty
    std::string versionAfter;
    std::string packageVersion;  // the package installed, when one was
    bool offline = false;        // the package came from the store on disk, the feed unasked
};

// The words the log stores for these, and the page is told.
const char* toText(RunKind kind);
const char* toText(Outcome outcome);

struct Run {
    RunId id = 0;
    RunKind kind = RunKind::Read;
    Outcome outcome = Outcome::Running;
    std::int64_t startedMs = 0;
    std::optional<std::int64_t> endedMs;  // none while running and for an interrupted run
    std::vector<std::string> steps;       // the steps reached, in order
    std::string code;
    std::string message;
    std::string versionBefore;
    std::string versionAfter;
    std::string packageVersion;
    bool offline = false;
};

// A TV's state by its last activation.
enum class TvState { NeverActivated, Running, Ready, Failed, Interrupted };

// "never", "running", "ready", "failed", "interrupted".
const char* toText(TvState state);

struct TvRecord {
    TvId id = 0;
    std::string address;
    std::string serial;  // empty when not known
    std::string maker;
    std::string model;
    std::string name;
    std::int64_t sdk = 0;
    std::string hotel;
    std::string room;
    std::string versionName;
    std::int64_t versionCode = 0;
    std::optional<bool> overlay;
    std::int64_t firstSeenMs = 0;
    std::int64_t lastSeenMs = 0;
    TvState state = TvState::NeverActivated;
    std::optional<Run> lastRun;         // the latest of either kind
    std::optional<Run> lastActivation;  // the latest activation
    // When an activation of this TV first and last ended done.
    std::optional<std::int64_t> firstSetUpMs;
    std::optional<std::int64_t> lastSetUpMs;
};

struct SiteSummary {
    SiteId id = 0;
    std::string name;
    Naming naming = Naming::Network;
    std::int64_t tvs = 0;
    // TVs by their state (they add up to tvs).
    std::int64_t ready = 0;
    std::int64_t failed = 0;
    std::int64_t interrupted = 0;
    std::int64_t running = 0;
    std::int64_t neverActivated = 0;
    // The latest run start or end, or TV sighting, at the site; none for an empty site.
    std::optional<std::int64_t> lastWorkMs;
};

// Whether the log reaches the disk.
struct Health {
    bool kept = true;
    std::string reason;  // why not, when not kept
};

// A damaged or foreign file found at open, and where it went.
struct MovedAside {
    std::string reason;   // why the file could not be used
    std::string movedTo;  // its new file name in the same folder; empty when it could not be moved
};

class Store {
   public:
    // Opens the log in folder (made when missing), or starts one; see the file's comment for
    // what happens when it cannot. Never fails: at worst the log lives in memory.
    explicit Store(const std::string& folder);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The site of that name, made when there is none (the naming of an existing site stays).
    Result<SiteId> site(const SiteName& name, std::int64_t nowMs) EXCLUDES(mu_);

    // A site named after its network takes the hotel's name once a TV there reports one (a
    // site named after a hotel or as typed keeps its name, and so does one whose new name
    // another site has already). Answers whether it was renamed.
    Result<bool> nameAfterHotel(SiteId site, std::string_view hotel) EXCLUDES(mu_);

    // Records a sighting or read of the TV at address in site and returns its id. The TV is
    // the one with the same usable serial number in the site; else, with no usable serial
    // given, the one last seen at address. A known serial seen at a new address moves that
    // TV there (a record of that address without a serial is merged into it: its runs move
    // over); a TV known by address only and now read with a serial gets the serial.
    Result<TvId> sawTv(SiteId site, std::string_view address, const Facts& facts, std::int64_t nowMs)
        EXCLUDES(mu_);

    // A run of tv begins; it is Running until endRun.
    Result<RunId> beginRun(TvId tv, RunKind kind, std::int64_t startedMs, std::string_view versionBefore)
        EXCLUDES(mu_);
    // The run belongs to tv: the read that ran in it told by its serial number which TV it
    // was (one the log knew at another address, on an address another TV had before).
    Status moveRun(RunId run, TvId tv) EXCLUDES(mu_);
    // The app version the TV held when the running run began, once the run has read it.
    Status noteBefore(RunId run, std::string_view versionBefore) EXCLUDES(mu_);
    // The running run reached step (each step is recorded once, in the order first reached).
    Status reached(RunId run, std::string_view step) EXCLUDES(mu_);
    // The running run ended. Fails for a run that is not running.
    Status endRun(RunId run, const RunEnd& end) EXCLUDES(mu_);

    // Every site with its summary, the one worked at last first.
    Result<std::vector<SiteSummary>> sites() const EXCLUDES(mu_);
    // Every TV of the site with its last known facts and runs, in the order first seen.
    Result<std::vector<TvRecord>> tvs(SiteId site) const EXCLUDES(mu_);
    // Deletes the site, its TVs, their runs and its searches.
    Status forgetSite(SiteId site) EXCLUDES(mu_);

    // Ranges were searched at the site (the text as typed, cut to kMaxSearchBytes); the
    // newest kKeptSearches of a site are kept.
    Status searched(SiteId site, std::string_view ranges, std::int64_t nowMs) EXCLUDES(mu_);
    // The site's searches, newest first.
    Result<std::vector<std::string>> searches(SiteId site) const EXCLUDES(mu_);

    // Folds the write-ahead log back into the file and empties it, so the file alone holds
    // every change made so far (a copy of it, as a backup, misses nothing). The program calls
    // it at its end, where the store is never destroyed. Nothing to do in memory.
    Status checkpoint() EXCLUDES(mu_);

    Health health() const EXCLUDES(mu_);
    // The damaged file found at open, once: later calls answer nothing.
    std::optional<MovedAside> takeMovedAside() EXCLUDES(mu_);

    // The file's full path (also while the log lives in memory).
    const std::string& path() const { return path_; }

   private:
    void openFile() REQUIRES(mu_);
    void toMemory(const std::string& reason) REQUIRES(mu_);
    template <class T, class F>
    Result<T> change(F&& body) EXCLUDES(mu_);
    template <class T, class F>
    Result<T> query(F&& body) const EXCLUDES(mu_);

    const std::string folder_;
    const std::string path_;
    mutable Mutex mu_;  // the store's lock: taken alone
    std::unique_ptr<Connection> conn_ GUARDED_BY(mu_);
    bool memory_ GUARDED_BY(mu_) = false;
    std::string notKept_ GUARDED_BY(mu_);
    std::optional<MovedAside> movedAside_ GUARDED_BY(mu_);
};

}  // namespace zs::sitelog
