#include "provisioning/activate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "common/asio_run.hpp"
#include "provisioning/device.hpp"

namespace zs::provisioning {

namespace {

const std::string kApp = kAppPackage;

// The launchers the app is started from, in the order they are tried.
constexpr std::array<const char*, 2> kCategories = {"android.intent.category.LEANBACK_LAUNCHER",
                                                    "android.intent.category.LAUNCHER"};

// What a job shows when its task ran out of memory.
constexpr std::string_view kOutOfMemoryText = "internal error: out of memory";

// The connection is closed on every way out, after the job's last mutation.
struct CloseAtEnd {
    adb::Conn& conn;
    ~CloseAtEnd() { conn.Close(); }
};

std::string lastLine(const std::string& out) {
    std::string t = trimSpace(out);
    auto nl = t.rfind('\n');
    return trimSpace(nl == std::string::npos ? t : t.substr(nl + 1));
}

// Waits until at, or until stop is raised.
void pauseUntil(std::chrono::steady_clock::time_point at, const std::stop_token& stop) {
    boost::asio::io_context ioc;
    boost::asio::steady_timer timer(ioc, at);
    timer.async_wait([](const boost::system::error_code&) {});
    runUntil(ioc, at, stop, [&timer] { timer.cancel(); });
}

// The permission, the start and the second read-out, in two round trips where the TV
// lets it: what must take effect first ends before the next group is sent. The permission
// ("appops set") ends before the start is asked and before "write-settings" keeps it; the
// read-out's first six commands ask nothing that the permission or the start changes, so
// they go with the permission, and its overlay query (which must see the permission) with
// the start. Each group is at most kMaxStreamsAtOnce commands.
TV afterInstall(adb::Conn& c, Registry& jobs, const std::string& ip, const TV& first) {
    const bool grant = first.SDK == 0 || first.SDK > 28;
    AppStart start;
    std::vector<std::string> group;
    if (grant) group.push_back("appops set " + kApp + " SYSTEM_ALERT_WINDOW allow");
    group.push_back(*start.next());
    const std::size_t readAt = group.size();
    for (auto& cmd : readCommands()) group.push_back(std::move(cmd));
    auto outs = shellOutputs(c, group);
    start.answer(outs[readAt - 1]);
    TV second = readFrom(
        std::vector<std::string>(outs.begin() + static_cast<std::ptrdiff_t>(readAt), outs.end()), ip);

    jobs.setJob(ip, jobOpen());
    group.clear();
    if (grant) group.push_back("appops write-settings");
    const auto startCmd = start.next();
    if (startCmd) group.push_back(*startCmd);
    const auto overlay = overlayQuery(second);
    if (overlay) group.push_back(*overlay);
    if (!group.empty()) {
        outs = shellOutputs(c, group);
        std::size_t at = grant ? 1 : 0;
        if (startCmd) start.answer(outs[at++]);
        if (overlay) takeOverlay(second, outs[at]);
    }
    // A start that failed goes on with the next launcher, one command at a time (rare).
    while (auto command = start.next()) start.answer(c.Shell(*command).output);
    return second;
}

// Everything after jobReset.
void run(const Workflow& wf, const std::string& ip, RunOptions opts, const std::stop_token& stop,
         const std::atomic<bool>* stopHere) {
    Registry& jobs = wf.registry;
    const bool infoOnly = opts.infoOnly;
    // A run the technician stopped ends as stopped, whatever the interrupted wait said.
    auto stoppedHere = [&] { return stopHere && stopHere->load() && stop.stop_requested(); };
    const Error stopped(ErrorKind::StoppedHere, "");
    // The package, if this TV turns out to need it, downloads while the TV is reached,
    // approved and read; a TV found current simply never asks for it. The descriptor that
    // fetch reads is this activation's own read.
    ReadMark since = kOwnRead;
    if (!infoOnly) since = wf.release.prefetch();
    auto conn = connect(wf, ip, stop, opts.keepAsking);
    if (!conn) {
        jobs.setJob(ip, jobFail(stoppedHere() ? stopped : conn.error()));
        return;
    }
    adb::Conn& c = **conn;
    CloseAtEnd closer{c};

    auto first = std::make_shared<const TV>(readInfo(c, ip));
    if (stoppedHere()) {
        jobs.setJob(ip, jobFail(stopped));
        return;
    }
    jobs.setJob(ip, jobAttach(first));
    if (infoOnly) {
        jobs.setJob(ip, jobInfo());
        return;
    }
    if (first->SDK >= 1 && first->SDK < kMinSdk) {
        jobs.setJob(ip, jobFail(Error(ErrorKind::AndroidTooOld, "")));
        return;
    }
    auto latest = wf.release.latest(stop, since);
    // When the feed cannot be asked, the package kept on disk is the newest this computer
    // knows: the TV is held against it, and gets it when it needs it. Without one, the
    // feed's failure is the job's.
    std::optional<StoredPackage> offline;
    if (!latest) {
        offline = wf.release.stored();
        if (stoppedHere()) {
            jobs.setJob(ip, jobFail(stopped));
            return;
        }
        if (!offline) {
            jobs.setJob(ip, jobFail(Error(ErrorKind::NoInternet, latest.error().text)));
            return;
        }
    }
    auto needs = [&](const Latest& l) { return !first->Installed || first->VersionCode < l.VersionCode; };

    bool updated = false;
    Bytes package;
    if (offline && needs(offline->info)) {
        // Read back and checked against its SHA-256 now; a kept package that no longer
        // matches is gone after this, and the TV fails as it would without one.
        auto kept = wf.release.storedAPK();
        if (!kept) {
            jobs.setJob(ip, jobFail(Error(ErrorKind::NoInternet, latest.error().text)));
            return;
        }
        offline = kept->about;  // what was read back, should it have been replaced meanwhile
        if (needs(offline->info)) package = kept->bytes;
    } else if (!offline && needs(*latest)) {
        jobs.setJob(ip, jobDownload());
        auto pkg = wf.release.latestAPK(
            *latest, [&](double f) { jobs.setJob(ip, jobProgress(f)); }, stop);
        if (!pkg) {
            jobs.setJob(ip, jobFail(stoppedHere() ? stopped : pkg.error()));
            return;
        }
        package = pkg->bytes;
    }
    if (offline) jobs.setJob(ip, jobOffline(*offline));
    if (package) {
        jobs.setJob(ip, jobInstall());
        auto res = c.Install(*package, [&](double f) { jobs.setJob(ip, jobProgress(f)); });
        if (res.err && stoppedHere()) {
            jobs.setJob(ip, jobFail(stopped));
            return;
        }
        if (res.err) {
            // The installer's words; the failure's own text when it said nothing.
            std::string why = trimSpace(res.output);
            if (why.empty()) why = res.err->text;
            jobs.setJob(ip, jobFail(Error(ErrorKind::InstallFailed, why)));
            return;
        }
        updated = true;
    }

    if (stoppedHere()) {
        jobs.setJob(ip, jobFail(stopped));
        return;
    }
    jobs.setJob(ip, jobPermission());
    auto second = std::make_shared<const TV>(afterInstall(c, jobs, ip, *first));
    if (stoppedHere()) {
        jobs.setJob(ip, jobFail(stopped));
        return;
    }
    jobs.setJob(ip, jobDone(second, updated));
}

// Ends the job of ip after the exception being handled: "internal error: <what>"; or,
// when memory ran out (there or while that text was made), spare, which needs none.
// Called only from inside a handler.
void endFailed(Registry& jobs, const std::string& ip, std::string& spare) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            jobs.setJob(ip, jobFail(Error(std::string("internal error: ") + e.what())));
        } catch (...) {
            jobs.setJob(ip, jobFail(Error("internal error")));
        }
    } catch (...) {
        jobs.endWith(ip, spare);
    }
}

// A job must always end, or the page waits forever and the idle exit never comes; and
// nothing may leave the task by an exception, which would end the process. spare is
// the out-of-memory text, made before the task began.
void runGuarded(const Workflow& wf, const std::string& ip, RunOptions opts, const std::stop_token& stop,
                const std::atomic<bool>* stopHere, std::string& spare) noexcept {
    try {
        run(wf, ip, opts, stop, stopHere);
    } catch (...) {
        endFailed(wf.registry, ip, spare);
    }
}

}  // namespace

Dialer tcpDialer(std::string adbPort, adb::KeepAlive keepAlive) {
    return [adbPort = std::move(adbPort), keepAlive](
               const std::string& ip, const adb::KeyPtr& key, const std::function<void()>& prompt,
               std::chrono::milliseconds keyTimeout, std::stop_token stop) {
        return adb::Dial(ip, adbPort, key, prompt, keyTimeout, keepAlive, std::move(stop));
    };
}

Result<adb::ConnPtr> connect(const Workflow& wf, const std::string& ip, std::stop_token stop,
                             bool keepAsking) {
    using Clock = std::chrono::steady_clock;
    auto key = wf.keys.LoadKey();
    if (!key) return std::unexpected(key.error());
    if (!keepAsking) {
        return wf.dial(
            ip, *key, [&wf, ip] { wf.registry.setJob(ip, jobPrompt(Clock::now() + kPromptTimeout)); },
            kPromptTimeout, std::move(stop));
    }
    // The whole wait is bounded from the first dialog on; until the TV first asks, each dial
    // is bounded by its own connect and greeting limits. Only one dial runs at a time, and a
    // failed one has closed its connection before it returns: the TV shows one dialog at most.
    std::optional<Clock::time_point> giveUpAt;
    for (;;) {
        const auto keyTimeout = giveUpAt
                                    ? std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - Clock::now())
                                    : wf.keepAsking.limit;
        auto conn = wf.dial(
            ip, *key,
            [&] {
                if (!giveUpAt) giveUpAt = Clock::now() + wf.keepAsking.limit;
                wf.registry.setJob(ip, jobPrompt(*giveUpAt));
            },
            std::max(keyTimeout, std::chrono::milliseconds(0)), stop);
        if (conn || !giveUpAt || stop.stop_requested()) return conn;
        if (Clock::now() >= *giveUpAt) return std::unexpected(adb::errUnauthorized);
        pauseUntil(std::min(*giveUpAt, Clock::now() + wf.keepAsking.pause), stop);
        if (stop.stop_requested()) return std::unexpected(Error(ErrorKind::Stopped, "adb: stopped"));
        if (Clock::now() >= *giveUpAt) return std::unexpected(adb::errUnauthorized);
    }
}

bool plainComponent(std::string_view line) {
    std::string_view prefix = "app.zandolin/";
    if (line.size() <= prefix.size() || line.substr(0, prefix.size()) != prefix) return false;
    for (char c : line.substr(prefix.size())) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '$';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> AppStart::next() const {
    switch (stage_) {
        case Stage::Resolve:
            return std::string("cmd package resolve-activity --brief -c ") +
                   kCategories[static_cast<std::size_t>(category_)] + " " + kApp;
        case Stage::Start:
            return "am start -n " + component_;
        case Stage::Monkey:
            return "monkey -p " + kApp + " 1";
        case Stage::Done:
            break;
    }
    return std::nullopt;
}

void AppStart::answer(const std::string& output) {
    const auto nextCategory = [this] { stage_ = ++category_ < 2 ? Stage::Resolve : Stage::Monkey; };
    switch (stage_) {
        case Stage::Resolve:
            component_ = lastLine(output);
            if (plainComponent(component_))
                stage_ = Stage::Start;
            else
                nextCategory();
            return;
        case Stage::Start:
            // A command that failed counts by what it printed: without "Error" the app started.
            if (output.find("Error") == std::string::npos)
                stage_ = Stage::Done;
            else
                nextCategory();
            return;
        case Stage::Monkey:
        case Stage::Done:
            stage_ = Stage::Done;
            return;
    }
}

void openApp(adb::Conn& conn) {
    AppStart start;
    while (auto command = start.next()) start.answer(conn.Shell(*command).output);
}

void activate(const Workflow& wf, const std::string& ip, RunOptions opts, std::stop_token stop,
              const std::atomic<bool>* stopHere) {
    std::string spare(kOutOfMemoryText);
    wf.registry.setJob(ip, jobReset(opts.infoOnly));
    runGuarded(wf, ip, opts, stop, stopHere, spare);
}

Claim Activations::start(const std::string& ip, bool infoOnly, bool keepAsking) {
    // Both out-of-memory texts are made before anything changes: one for the task, one
    // for ending the job here when no task can be had.
    std::string spare(kOutOfMemoryText);
    std::string taskSpare(kOutOfMemoryText);
    if (const Claim c = wf_.registry.claim(ip, infoOnly); c != Claim::Claimed) return c;
    // Said before the task runs, so no record of this run is ever without it.
    if (keepAsking) wf_.registry.setJob(ip, jobKept());
    std::exception_ptr failed;
    {
        MutexLock lk(mu_);
        reapEnded();
        try {
            // Room first: once the task runs, keeping it must not fail.
            if (tasks_.size() == tasks_.capacity()) tasks_.reserve(tasks_.size() * 2 + 8);
            auto shared = std::make_shared<Shared>();
            shared->ip = ip;
            std::jthread t([this, ip, opts = RunOptions{infoOnly, keepAsking}, shared,
                            spare = std::move(taskSpare), all = stop_.get_token()]() mutable {
                {
                    // The stop of all raises this task's own, also when it came first.
                    std::stop_callback follow(all, [&shared] { shared->stop.request_stop(); });
                    runGuarded(wf_, ip, opts, shared->stop.get_token(), &shared->stoppedHere, spare);
                }
                shared->ended.store(true);
            });
            tasks_.push_back(Task{std::move(t), std::move(shared)});
        } catch (...) {
            // No task could be had (threads or memory ran out): the job ends here instead,
            // once the task list's lock is let go.
            failed = std::current_exception();
        }
    }
    if (failed) {
        try {
            std::rethrow_exception(failed);
        } catch (...) {
            endFailed(wf_.registry, ip, spare);
        }
    }
    return Claim::Claimed;
}

void Activations::reapEnded() {
    // A task that has ended is joined at once; the rest stay.
    std::erase_if(tasks_, [](Task& t) { return t.shared->ended.load(); });
}

bool Activations::stopOne(const std::string& ip) {
    MutexLock lk(mu_);
    // Newest first: a task of this TV that is just ending may still sit beside its successor.
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
        Shared& s = *it->shared;
        if (s.ip != ip || s.ended.load()) continue;
        // Marked before it is raised: the run reads the mark once its wait was interrupted.
        s.stoppedHere.store(true);
        s.stop.request_stop();
        return true;
    }
    return false;
}

void Activations::stop() {
    requestStop();
    std::vector<Task> all;
    {
        MutexLock lk(mu_);
        all.swap(tasks_);
    }
    all.clear();  // each jthread joins as it goes
}

}  // namespace zs::provisioning
