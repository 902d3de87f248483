#pragma once
// The job registry: one Job per TV address for the life of the process.
//
// Every field of every Job, and the map itself, is touched only under the registry
// lock, and only for one look-up plus one mutation or one copy. Mutations only set
// fields: no network, shell or other lock inside. The download lock, when held, is
// taken before this one (download progress updates the job).
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "provisioning/device.hpp"

namespace zs::provisioning {

struct Job {
    std::string IP;
    std::string Step;
    double Progress = 0;
    std::string Error;
    ::zs::provisioning::TVPtr TV;  // never changed once attached; a new read attaches a new record
    bool Updated = false;
    bool Done = false;
};

// The record's JSON form, keys in field order, empty optional fields left out.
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

// The job's error text, made from the error's kind and detail: "REFUSED",
// "UNAUTHORIZED", "ANDROID_TOO_OLD", "NO_INTERNET: <detail>", "INSTALL_FAILED: <detail>",
// or for every other kind the error's own text. jobFail keeps at most kMaxJobErrorBytes
// of it, as valid UTF-8 cut after a whole character (cutUtf8).
std::string errCode(const Error& err);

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
