#include "provisioning/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/text.hpp"

namespace zs::provisioning {
namespace {

std::int64_t wallMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

nlohmann::ordered_json jobJSON(const Job& job, std::chrono::steady_clock::time_point now) {
    nlohmann::ordered_json j;
    j["ip"] = job.IP;
    j["step"] = job.Step;
    // Whole fractions (0 and 1) are written as integers, the way a JSON number is
    // usually spelled; the others keep their full precision.
    if (job.Progress == std::floor(job.Progress) && std::fabs(job.Progress) < 1e15)
        j["progress"] = static_cast<std::int64_t>(job.Progress);
    else
        j["progress"] = job.Progress;
    if (!job.Error.empty()) j["error"] = job.Error;
    if (job.TV) j["tv"] = tvJSON(*job.TV);
    if (job.Updated) j["updated"] = true;
    j["done"] = job.Done;
    if (!job.Error.empty()) {
        j["code"] = job.Code;
        j["detail"] = job.Detail;
    }
    if (job.Read) j["read"] = true;
    if (job.Started > 0) j["started"] = job.Started;
    if (job.Done && job.Ended > 0) j["ended"] = job.Ended;
    if (job.BeforeKnown && !job.Read) j["before"] = job.Before;
    if (job.Last) j["last"] = jobJSON(*job.Last, now);
    if (job.Offline) j["offline"] = storedJSON(*job.Offline);
    // The prompt's two clocks, in whole ms at now, never below zero.
    const auto set = [](std::chrono::steady_clock::time_point t) {
        return t != std::chrono::steady_clock::time_point{};
    };
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const bool atPrompt = job.Step == "prompt";
    if (atPrompt && set(job.PromptUntil)) j["promptLeftMs"] = ms(job.PromptUntil - now);
    if (job.Asked > 0 && !job.Done) j["asked"] = job.Asked;
    if (atPrompt && set(job.FirstAsked)) j["waitedMs"] = ms(now - job.FirstAsked);
    if (job.Kept) j["kept"] = true;
    return j;
}

std::pair<Registry::Entry*, bool> Registry::entryOf(const std::string& ip) {
    if (auto it = jobs_.find(ip); it != jobs_.end()) return {&it->second, false};
    if (jobs_.size() >= maxJobs_) {
        // Room is made by the job that ended first; running jobs are never removed.
        auto first = jobs_.end();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (it->second.endedAs != 0 &&
                (first == jobs_.end() || it->second.endedAs < first->second.endedAs))
                first = it;
        if (first == jobs_.end()) return {nullptr, false};
        jobs_.erase(first);
    }
    Entry& e = jobs_[ip];
    e.job.IP = ip;
    return {&e, true};
}

void Registry::noteEnd(Entry& e) {
    if (!e.job.Done) {
        e.endedAs = 0;
        e.job.Ended = 0;
    } else if (e.endedAs == 0) {
        e.endedAs = ++ends_;
        e.job.Ended = wallMs();
    }
}

std::optional<Job> Registry::applyLocked(Entry& e, bool fresh, const Mutation& m) {
    const bool told = static_cast<bool>(observer_);
    std::string step;
    if (told) step = e.job.Step;
    const bool done = e.job.Done;
    const TV* tv = e.job.TV.get();
    m(e.job);
    noteEnd(e);
    if (!told || (!fresh && step == e.job.Step && done == e.job.Done && tv == e.job.TV.get()))
        return std::nullopt;
    return e.job;
}

void Registry::tell(const std::optional<Job>& changed) const noexcept {
    if (!changed) return;
    try {
        observer_(*changed);
    } catch (...) {
        // The record of a change is lost; the job itself goes on.
    }
}

void Registry::setJob(const std::string& ip, const Mutation& m) {
    std::optional<Job> changed;
    {
        MutexLock lk(mu_);
        auto [e, fresh] = entryOf(ip);
        if (!e) return;
        changed = applyLocked(*e, fresh, m);
    }
    tell(changed);
}

Claim Registry::claim(const std::string& ip, bool read) {
    std::optional<Job> changed;
    {
        MutexLock lk(mu_);
        auto [e, fresh] = entryOf(ip);
        if (!e) return Claim::Full;
        if (!fresh && !e->job.Done) return Claim::Busy;
        changed = applyLocked(*e, true, jobReset(read));
    }
    tell(changed);
    return Claim::Claimed;
}

void Registry::endWith(const std::string& ip, std::string& text) noexcept {
    MutexLock lk(mu_);
    auto it = jobs_.find(ip);
    if (it == jobs_.end()) return;
    Job& j = it->second.job;
    j.Step = "error";  // five letters: every string holds them without asking for memory
    j.Error.swap(text);
    j.Done = true;
    noteEnd(it->second);
}

std::vector<Job> Registry::jobs() const {
    MutexLock lk(mu_);
    std::vector<Job> out;
    out.reserve(jobs_.size());
    for (const auto& [ip, e] : jobs_) out.push_back(e.job);
    return out;
}

bool Registry::anyRunning() const {
    MutexLock lk(mu_);
    bool running = false;
    for (const auto& [ip, e] : jobs_) running = running || !e.job.Done;
    return running;
}

JobError jobError(const Error& err) {
    JobError out;
    switch (err.kind) {
        case ErrorKind::Refused:
            out.code = "REFUSED";
            break;
        case ErrorKind::Unauthorized:
            out.code = "UNAUTHORIZED";
            break;
        case ErrorKind::AndroidTooOld:
            out.code = "ANDROID_TOO_OLD";
            break;
        case ErrorKind::StoppedHere:
            out.code = "STOPPED";
            break;
        case ErrorKind::NoInternet:
            out.code = "NO_INTERNET";
            break;
        case ErrorKind::InstallFailed:
            out.code = "INSTALL_FAILED";
            break;
        default:
            break;
    }
    const bool withMessage =
        out.code.empty() || err.kind == ErrorKind::NoInternet || err.kind == ErrorKind::InstallFailed;
    if (!withMessage) {
        out.text = out.code;
        return out;
    }
    const std::string prefix = out.code.empty() ? "" : out.code + ": ";
    out.text = cutUtf8(prefix + err.text, kMaxJobErrorBytes);
    out.detail = out.text.substr(std::min(prefix.size(), out.text.size()));
    return out;
}

Mutation jobReset(bool read) {
    return [read, now = wallMs()](Job& j) {
        std::shared_ptr<const Job> last;
        if (read) {
            // A read after a read keeps what that one kept; after an activation that ended,
            // the activation itself. A job that never ran keeps nothing.
            if (j.Read)
                last = j.Last;
            else if (j.Done && (j.Step == "done" || j.Step == "error"))
                last = std::make_shared<const Job>(j);
        }
        std::string ip = std::move(j.IP);
        j = Job{};
        j.IP = std::move(ip);
        j.Step = "connect";
        j.Read = read;
        j.Started = now;
        j.Last = std::move(last);
    };
}
Mutation jobKept() {
    return [](Job& j) { j.Kept = true; };
}
Mutation jobPrompt(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point at) {
    return [until, at](Job& j) {
        j.Step = "prompt";
        j.PromptUntil = until;
        if (j.Asked == 0) j.FirstAsked = at;
        ++j.Asked;
    };
}
Mutation jobAttach(TVPtr tv) {
    return [tv = std::move(tv)](Job& j) {
        j.Step = "connect";
        if (!j.BeforeKnown && tv) {
            // The first read of this job is what the TV held before anything was changed.
            j.BeforeKnown = true;
            j.Before = !tv->Installed             ? std::string()
                       : !tv->VersionName.empty() ? tv->VersionName
                                                  : std::to_string(tv->VersionCode);
        }
        j.TV = tv;
    };
}
Mutation jobInfo() {
    return [](Job& j) {
        j.Step = "info";
        j.Done = true;
    };
}
Mutation jobFail(const Error& err) {
    return [e = jobError(err)](Job& j) {
        j.Step = "error";
        j.Error = e.text;
        j.Code = e.code;
        j.Detail = e.detail;
        j.Done = true;
    };
}
Mutation jobDownload() {
    return [](Job& j) {
        j.Step = "download";
        j.Progress = 0;
    };
}
Mutation jobInstall() {
    return [](Job& j) {
        j.Step = "install";
        j.Progress = 0;
    };
}
Mutation jobProgress(double fraction) {
    return [fraction](Job& j) { j.Progress = fraction; };
}
Mutation jobPermission() {
    return [](Job& j) {
        j.Step = "permission";
        j.Progress = 0;
    };
}
Mutation jobOpen() {
    return [](Job& j) { j.Step = "open"; };
}
Mutation jobDone(TVPtr tv, bool updated) {
    return [tv = std::move(tv), updated](Job& j) {
        j.Step = "done";
        j.TV = tv;
        j.Updated = updated;
        j.Done = true;
    };
}
Mutation jobOffline(StoredPackage kept) {
    return [kept = std::move(kept)](Job& j) { j.Offline = kept; };
}

}  // namespace zs::provisioning
