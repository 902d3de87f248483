#pragma once
// The job registry: one Job per TV address for the life of the process.
//
// Every field of every Job, and the map itself, is touched only under the registry
// lock, and only for one look-up plus one mutation or one copy. Mutations only set
// fields: no network, shell or other lock inside. The download lock, when held, is
// taken before this one (download progress updates the job).
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "provisioning/device.hpp"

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
    std::string Code;    // the failure's bare code, or empty
    std::string Detail;  // the failure's message, or empty
};

// The record's JSON form, keys in field order, empty optional fields left out; "code" and
// "detail" come with "error" (either may be empty then), after the other members.
nlohmann::ordered_json jobJSON(const Job& job);

using Mutation = std::function<void(Job&)>;

// One per process, made by main; jobs are never removed.
class Registry {
   public:
    // Applies m to the job of ip under the lock, creating the job when there is none.
    void setJob(const std::string& ip, const Mutation& m) EXCLUDES(mu_);

    // The busy test and the first mutation as one step: when ip has no job, or its job
    // has ended, resets it to "connect" and answers true; a running job is left alone.
    bool claim(const std::string& ip) EXCLUDES(mu_);

    // Copies of every job, in no particular order.
    std::vector<Job> jobs() const EXCLUDES(mu_);

    // Whether any job has not ended.
    bool anyRunning() const EXCLUDES(mu_);

   private:
    // The job of ip, made when there is none; and whether it was made just now.
    std::pair<Job&, bool> jobOf(const std::string& ip) REQUIRES(mu_);

    mutable Mutex mu_;  // the registry lock
    std::unordered_map<std::string, Job> jobs_ GUARDED_BY(mu_);
};

// The longest error text a job keeps. Errors can carry what a TV or the feed sent (an
// installer's report, a reader's message); every poll of the jobs sends the text again.
inline constexpr std::size_t kMaxJobErrorBytes = 512;

// A failed job's error, made from the error's kind and text: the bare code ("REFUSED",
// "UNAUTHORIZED", "ANDROID_TOO_OLD", "NO_INTERNET", "INSTALL_FAILED", or empty for every
// other kind), the message (the error's text for NO_INTERNET, INSTALL_FAILED and the kinds
// without a code; empty for the three bare codes), and the two as one text: "REFUSED",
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
Mutation jobReset();
Mutation jobPrompt();
Mutation jobAttach(TVPtr tv);
Mutation jobInfo();
Mutation jobFail(const Error& err);
Mutation jobDownload();
Mutation jobInstall();
Mutation jobProgress(double fraction);
Mutation jobPermission();
Mutation jobOpen();
Mutation jobDone(TVPtr tv, bool updated);

}  // namespace zs::provisioning
