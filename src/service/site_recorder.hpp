#pragma once
// The site log as the program keeps it: what happens to TVs (their jobs' steps and ends,
// what a search or a probe found of them) is written into the log on a task of its own, in
// the order it happened, so no activation and no reply waits for the disk. The page asks it
// for the sites, the TVs of one site, and to forget one.
//
// The log belongs to the copy of the program that serves the page: it is opened by start(),
// which App calls once its port is bound (a second copy that only hands the browser over
// never opens it, so it cannot take the first copy's running work for interrupted).
//
// Threading: jobChanged and found only queue (under the recorder's lock, held alone); the
// task writes with no lock of the recorder's held; the queries go to the store directly
// (the store takes its own lock alone).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "discovery/discovery.hpp"
#include "provisioning/jobs.hpp"
#include "sitelog/sitelog.hpp"

namespace zs::service {

// The most changes waiting to be written. Far beyond what hundreds of TVs cause; a disk that
// stalls for good must not let the queue grow without end (later changes are dropped, and the
// log says so in its health).
inline constexpr std::size_t kMaxQueuedChanges = 16384;

class SiteRecorder {
   public:
    // folder: where the log's file lives (the key's folder). Nothing is opened yet.
    explicit SiteRecorder(std::string folder) : folder_(std::move(folder)) {}
    ~SiteRecorder() { stop(); }
    SiteRecorder(const SiteRecorder&) = delete;
    SiteRecorder& operator=(const SiteRecorder&) = delete;

    // Opens the log and starts the writing task. Changes queued before are written then.
    void start() EXCLUDES(mu_);
    // Writes what is queued (within limit), then ends the task.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(2)) EXCLUDES(mu_);
    // Waits until every change queued before the call is written (or limit passed);
    // answers whether it was.
    bool flush(std::chrono::milliseconds limit) EXCLUDES(mu_);
    // Leaves the log's file holding everything written so far (the program's end, after a
    // flush): a copy of that one file misses nothing.
    void checkpoint() EXCLUDES(mu_);

    // A job's step, end or TV record changed (the registry's observer).
    void jobChanged(const provisioning::Job& job) noexcept EXCLUDES(mu_);
    // A search or a probe found these TVs.
    void found(const std::vector<discovery::Found>& tvs) noexcept EXCLUDES(mu_);
    // Ranges were searched (as typed): the site worked at remembers them.
    void searched(const std::string& ranges) noexcept EXCLUDES(mu_);
    // What the site worked at has searched, newest first; empty while no site is chosen.
    std::vector<std::string> searches() EXCLUDES(mu_);

    // "/api/sites": every site with its counts, the current one, this computer's name, and
    // whether the log is kept (and a damaged log put aside, told once).
    nlohmann::ordered_json sitesJSON() EXCLUDES(mu_);
    // Work goes on at site: later records belong to it. Answers its TVs ("/api/site"), or an
    // error when there is no such site.
    Result<nlohmann::ordered_json> useSite(sitelog::SiteId site) EXCLUDES(mu_);
    // Work starts at a new site: named as typed, or else by the next TV recorded.
    void newSite(const std::string& typed = {}) EXCLUDES(mu_);
    // Deletes a site's records; when it is the site being worked at, work goes on at a new one.
    Status forget(sitelog::SiteId site) EXCLUDES(mu_);

    // The site records go to now; 0 while none is chosen.
    sitelog::SiteId currentSite() const { return current_.load(); }

   private:
    struct NewSite {
        std::string typed;
    };
    struct Searched {
        std::string ranges;
    };
    using Event = std::variant<provisioning::Job, std::vector<discovery::Found>, NewSite, Searched>;
    // What the task knows of one address's latest run.
    struct Track {
        sitelog::SiteId site = 0;  // where the run began: it is recorded there to its end
        sitelog::TvId tv = 0;
        sitelog::RunId run = 0;
        bool open = false;
        std::int64_t started = 0;
        std::string step;
        provisioning::TVPtr read;  // the record last written for this run
    };

    void push(Event e) EXCLUDES(mu_);
    void loop() EXCLUDES(mu_);
    void apply(const provisioning::Job& job);
    void apply(const std::vector<discovery::Found>& tvs);
    // A new site: later runs belong to it, those under way stay with the old one to their
    // end; a typed name makes the site.
    void begin(const std::string& typed);
    void remember(const std::string& ranges);
    // The site records go to, made from the hotel (or the address's network) when none is
    // chosen yet; 0 when none can be had.
    sitelog::SiteId siteFor(const std::string& hotel, const std::string& ip);
    sitelog::Store* store() const EXCLUDES(mu_);

    const std::string folder_;
    mutable Mutex mu_;  // the recorder's lock: the queue and the task's life; taken alone
    std::condition_variable changed_;
    std::deque<Event> queue_ GUARDED_BY(mu_);
    std::uint64_t queued_ GUARDED_BY(mu_) = 0;   // changes queued so far
    std::uint64_t written_ GUARDED_BY(mu_) = 0;  // changes written (or given up) so far
    std::uint64_t dropped_ GUARDED_BY(mu_) = 0;  // changes dropped at a full queue
    bool stopping_ GUARDED_BY(mu_) = false;
    std::unique_ptr<sitelog::Store> store_ GUARDED_BY(mu_);
    std::jthread task_ GUARDED_BY(mu_);
    std::atomic<sitelog::SiteId> current_{0};
    // The task's own (touched by the task alone).
    std::unordered_map<std::string, Track> tracks_;
};

}  // namespace zs::service
