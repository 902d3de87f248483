#pragma once
// The job registry: one Job per TV address, at most kMaxJobs of them. A job that has
// ended may be removed to make room for a new TV's (the one that ended first goes
// first); a running job never is.
//
// Every field of every Job, and the map itself, is touched only under the registry
// lock, and only for one look-up plus one mutation or one copy. Mutations only set
// fields: no network, shell or other lock inside. No other lock is held with it:
// download progress reaches a job from its activation's task, outside the package
// source's lock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "provisioning/device.hpp"
#include "provisioning/feed.hpp"

namespace zs::provisioning {

// Every step a job is ever at, in the order an activation goes through them; the mutations
// below set no other. "/api/hello" publishes the list for the page.
inline constexpr std::array<std::string_view, 9> kJobSteps = {
    "connect", "prompt", "download", "install", "permission", "open", "done", "error", "info"};

struct Job {
    std::string IP;
    std::string Step;
    double Progress = 0;
    std::string Error;             // the failure as one text: Code, Detail or "Code: Detail" (see jobError)
    ::zs::provisioning::TVPtr TV;  // never changed once attached; a new read attaches a new record
    bool Updated = false;
    bool Done = false;
    std::string Code;          // the failure's bare code, or empty
    std::string Detail;        // the failure's message, or empty
    bool Read = false;         // an information read, not an activation
    std::int64_t Started = 0;  // when the job began, ms since 1970 on this computer's clock
    std::int64_t Ended = 0;    // when it ended (0 while it runs)
    // What the app was before this activation: its version name (or code), empty when it was
    // not installed; BeforeKnown once the TV was read.
    std::string Before;
    bool BeforeKnown = false;
    // A read keeps the outcome of the TV's last activation, so looking at a TV again never
    // erases what was done to it. Never set on an activation's own job.
    std::shared_ptr<const Job> Last;
    // The feed could not be asked, and the package kept on disk stood in for it: the
    // version this TV was held against (and installed, when it needed it).
    std::optional<StoredPackage> Offline;
    // While the TV asks its user: when this run stops asking (its own clock), and how many
    // times the key was offered so far (each offer is one dialog on the TV).
    std::chrono::steady_clock::time_point PromptUntil{};
    std::int64_t Asked = 0;
    // When the first of those dialogs was shown: how long the TV has waited for its user.
    std::chrono::steady_clock::time_point FirstAsked{};
    // The run keeps asking at the prompt ("keepAsking" of "/api/start").
    bool Kept = false;
};

// The record's JSON form, keys in field order, empty optional fields left out; "code" and
// "detail" come with "error" (either may be empty then), after the other members; then
// "read" (a read), "started", "ended" (once it ended), "before" (an activation, once the TV
// was read), "last" (a read: the last activation's record, in this same form) and "offline"
// (an activation held against the kept package: storedJSON's members); then "promptLeftMs"
// (only at the step "prompt": what is left of the wait for the TV's user at now, never
// below 0), "asked" (while the job runs, once the key was offered: the dialogs shown so
// far; an ended job's record keeps the form it always had), "waitedMs" (only at the step
// "prompt": how long since the first dialog, at now) and "kept" (true: the run keeps asking;
// an ended run's record keeps it, so a kept read that was allowed can be followed by the setup).
nlohmann::ordered_json jobJSON(const Job& job,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

using Mutation = std::function<void(Job&)>;

// The most jobs the registry keeps. A site's run reaches a few hundred TVs (a hotel of
// 300 rooms, each seen once); every poll of the jobs sends them all, so a program that
// starts addresses without end must not grow them without end.
inline constexpr std::size_t kMaxJobs = 1024;

// What a claim found.
enum class Claim {
    Claimed,  // the job is reset to "connect": the caller runs the activation
    Busy,     // the TV's job is running and is left alone
    Full,     // a TV without a job, and all the registry's jobs are running: nothing changed
};

// Told of a job when its step, its end or its TV record changed (not of progress alone), with
// a copy, after the registry lock is let go; never throws into the registry. Changes of one
// TV's job reach it in the order they were made as long as one task makes them, as an
// activation does.
using JobObserver = std::function<void(const Job&)>;

// One per process, made by App.
class Registry {
   public:
    explicit Registry(std::size_t maxJobs = kMaxJobs, JobObserver observer = {})
        : maxJobs_(maxJobs), observer_(std::move(observer)) {}

    // Applies m to the job of ip under the lock, creating the job when there is none.
    // A job is made only where there is room: when the registry is full, the ended job
    // that ended first is removed; when every job runs, nothing is made and m is not
    // applied (an activation only ever changes the job it claimed, which stays).
    void setJob(const std::string& ip, const Mutation& m) EXCLUDES(mu_);

    // The busy test and the first mutation as one step: when ip has no job, or its job
    // has ended, resets it to "connect" (jobReset(read); making room as setJob does); a
    // running job is left alone.
    Claim claim(const std::string& ip, bool read = false) EXCLUDES(mu_);

    // Ends the job of ip as jobFail would, with text as its error (moved in, not cut),
    // and without allocating: the last step of a task that ran out of memory, whose
    // text was made before it started. Nothing happens when ip has no job.
    void endWith(const std::string& ip, std::string& text) noexcept EXCLUDES(mu_);

    // Copies of every job, in no particular order.
    std::vector<Job> jobs() const EXCLUDES(mu_);

    // Whether any job has not ended.
    bool anyRunning() const EXCLUDES(mu_);

   private:
    struct Entry {
        Job job;
        std::uint64_t endedAs = 0;  // the order in which it ended, from 1; 0 while it runs
    };

    // The entry of ip, made when there is none and there is room (nullptr when there
    // is not); and whether it was made just now.
    std::pair<Entry*, bool> entryOf(const std::string& ip) REQUIRES(mu_);
    // Records whether the entry's job has ended, after a change.
    void noteEnd(Entry& e) REQUIRES(mu_);
    // Applies m to e and answers a copy of the job for the observer when it changed in a
    // way the observer is told of.
    std::optional<Job> applyLocked(Entry& e, bool fresh, const Mutation& m) REQUIRES(mu_);
    void tell(const std::optional<Job>& changed) const noexcept EXCLUDES(mu_);

    const std::size_t maxJobs_;
    const JobObserver observer_;
    mutable Mutex mu_;  // the registry lock
    std::unordered_map<std::string, Entry> jobs_ GUARDED_BY(mu_);
    std::uint64_t ends_ GUARDED_BY(mu_) = 0;  // jobs ended so far
};

// The longest error text a job keeps. Errors can carry what a TV or the feed sent (an
// installer's report, a reader's message); every poll of the jobs sends the text again.
inline constexpr std::size_t kMaxJobErrorBytes = 512;

// A failed job's error, made from the error's kind and text: the bare code ("REFUSED",
// "UNAUTHORIZED", "ANDROID_TOO_OLD", "STOPPED", "NO_INTERNET", "INSTALL_FAILED", or empty for
// every other kind), the message (the error's text for NO_INTERNET, INSTALL_FAILED and the
// kinds without a code; empty for the four bare codes), and the two as one text: "REFUSED",
// "NO_INTERNET: <message>", or the message alone. The text is cut to kMaxJobErrorBytes (at a
// UTF-8 character boundary) and the message with it, so the text is always code, message, or
// code + ": " + message.
struct JobError {
    std::string code;
    std::string detail;
    std::string text;
};
JobError jobError(const Error& err);

// The mutations the activation applies, one per step.
// The start of a job. An activation begins afresh; a read (read) keeps the last
// activation's outcome in Last.
Mutation jobReset(bool read = false);
// The run keeps asking at the prompt.
Mutation jobKept();
// The key is offered (once more): one more dialog on the TV, whose user has until until.
// The TV shows its dialog (once more), until `until`; `at` is when, for the first one.
Mutation jobPrompt(std::chrono::steady_clock::time_point until = {},
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
Mutation jobAttach(TVPtr tv);
Mutation jobInfo();
Mutation jobFail(const Error& err);
Mutation jobDownload();
Mutation jobInstall();
Mutation jobProgress(double fraction);
Mutation jobPermission();
Mutation jobOpen();
Mutation jobDone(TVPtr tv, bool updated);
// The kept package stands in for the feed in this activation.
Mutation jobOffline(StoredPackage kept);

}  // namespace zs::provisioning
