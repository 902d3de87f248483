#include "provisioning/jobs.hpp"

#include <algorithm>
#include <cmath>

#include "common/text.hpp"

namespace zs::provisioning {

nlohmann::ordered_json jobJSON(const Job& job) {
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
    return j;
}

std::pair<Job&, bool> Registry::jobOf(const std::string& ip) {
    auto [it, fresh] = jobs_.try_emplace(ip);
    if (fresh) it->second.IP = ip;
    return {it->second, fresh};
}

void Registry::setJob(const std::string& ip, const Mutation& m) {
    MutexLock lk(mu_);
    m(jobOf(ip).first);
}

bool Registry::claim(const std::string& ip) {
    MutexLock lk(mu_);
    auto [job, fresh] = jobOf(ip);
    if (!fresh && !job.Done) return false;
    jobReset()(job);
    return true;
}

std::vector<Job> Registry::jobs() const {
    MutexLock lk(mu_);
    std::vector<Job> out;
    out.reserve(jobs_.size());
    for (const auto& [ip, job] : jobs_) out.push_back(job);
    return out;
}

bool Registry::anyRunning() const {
    MutexLock lk(mu_);
    bool running = false;
    for (const auto& [ip, job] : jobs_) running = running || !job.Done;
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

Mutation jobReset() {
    return [](Job& j) {
        std::string ip = std::move(j.IP);
        j = Job{};
        j.IP = std::move(ip);
        j.Step = "connect";
    };
}
Mutation jobPrompt() {
    return [](Job& j) { j.Step = "prompt"; };
}
Mutation jobAttach(TVPtr tv) {
    return [tv = std::move(tv)](Job& j) {
        j.Step = "connect";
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

}  // namespace zs::provisioning
