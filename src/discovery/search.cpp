// The search of typed ranges: one run at a time, each with a sweeping task and an
// identifying one.
#include "discovery/search.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/number.hpp"

namespace zs::discovery {

namespace {

// Beyond a search's own time at its pace: the last attempts and a little more.
constexpr std::chrono::seconds kSearchSlack{10};

}  // namespace

struct Search::Run {
    Run(std::uint64_t id, RangeList r, std::string t, std::chrono::milliseconds bound)
        : id(id), ranges(std::move(r)), text(std::move(t)), ctx(Context::withTimeout(bound)) {}

    const std::uint64_t id;
    const RangeList ranges;
    const std::string text;
    const Context ctx;
    std::function<void(const SearchState&)> onEnd;
    std::atomic<std::uint64_t> swept{0};
    std::atomic<bool> done{false};
    Mutex mu;  // the run's results; taken alone
    std::vector<Found> found GUARDED_BY(mu);
    std::jthread task;
    std::once_flag joined;

    SearchState state() EXCLUDES(mu) {
        SearchState s;
        s.id = id;
        s.total = ranges.total;
        s.ranges = text;
        // done first: a run seen done has every result in.
        s.done = done.load();
        s.swept = swept.load();
        MutexLock lk(mu);
        s.found = found;
        return s;
    }
    void join() {
        std::call_once(joined, [this] {
            if (task.joinable()) task.join();
        });
    }
};

Search::Search(std::string adbPort, std::function<void(const Found&)> onFound, SearchOptions opt)
    : adbPort_(std::move(adbPort)), onFound_(std::move(onFound)), opt_(std::move(opt)) {}

Search::~Search() { stop(); }

std::chrono::milliseconds Search::boundOf(std::uint64_t n, double pace) {
    const double paced = pace > 0 ? static_cast<double>(n) / pace : 0;
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(paced)) +
           2 * kSweepConnectTimeout + kSearchSlack;
}

std::uint64_t Search::start(RangeList ranges, std::string text,
                            std::function<void(const SearchState&)> onEnd) {
    const auto bound = boundOf(ranges.total, opt_.pace);
    std::shared_ptr<Run> old, run;
    {
        MutexLock lk(mu_);
        run = std::make_shared<Run>(++nextId_, std::move(ranges), std::move(text), bound);
        run->onEnd = std::move(onEnd);
        old = std::exchange(run_, run);
        if (old) old->ctx.cancel();
        // The task holds the run, not the search: the run lives while either needs it.
        run->task = std::jthread([this, r = run.get()] { work(*r); });
    }
    if (old) old->join();
    return run->id;
}

SearchState Search::state() const {
    std::shared_ptr<Run> run;
    {
        MutexLock lk(mu_);
        run = run_;
    }
    return run ? run->state() : SearchState{};
}

bool Search::stop() {
    std::shared_ptr<Run> run;
    {
        MutexLock lk(mu_);
        run = run_;
    }
    if (!run) return false;
    const bool wasRunning = !run->done.load();
    run->ctx.cancel();
    run->join();
    return wasRunning;
}

void Search::requestStop() {
    MutexLock lk(mu_);
    if (run_) run_->ctx.cancel();
}

bool Search::running() const {
    MutexLock lk(mu_);
    return run_ && !run_->done.load();
}

void Search::work(Run& run) {
    // No exception may leave the task (it would end the process): a search that fails on
    // the way ends with what it has.
    try {
        std::vector<std::uint16_t> ports;
        const bool adbUsable = parsePort(adbPort_).has_value();
        if (adbUsable) ports.push_back(*parsePort(adbPort_));
        ports.push_back(*parsePort(kInfoPort));
        const unsigned adbBit = adbUsable ? 1u : 0u;

        // Hosts that accepted, waiting to be identified.
        std::mutex qmu;
        std::condition_variable qcv;
        std::deque<std::pair<std::uint32_t, bool>> queue;
        bool swept = false;
        std::stop_callback wake(run.ctx.token(), [&] {
            std::lock_guard lk(qmu);
            qcv.notify_all();
        });

        std::jthread identify([&] {
            try {
                for (;;) {
                    std::vector<std::pair<std::uint32_t, bool>> batch;
                    {
                        std::unique_lock lk(qmu);
                        qcv.wait(lk, [&] { return !queue.empty() || swept || run.ctx.cancelled(); });
                        if (run.ctx.cancelled() || queue.empty()) return;
                        while (!queue.empty() && batch.size() < kSearchIdentifyBatch) {
                            batch.push_back(queue.front());
                            queue.pop_front();
                        }
                    }
                    std::vector<std::string> hosts, urls;
                    for (const auto& [a, adb] : batch) {
                        hosts.push_back(v4Text(a));
                        urls.push_back(infoURL(hosts.back()));
                    }
                    // Past the search's bound, hosts are listed by their ADB port alone.
                    std::vector<std::optional<InfoDoc>> infos(urls.size());
                    if (!run.ctx.done())
                        infos = opt_.fetch ? fetchInfoWith(urls, opt_.fetch) : fetchInfo(urls);
                    if (run.ctx.cancelled()) return;
                    for (std::size_t i = 0; i < batch.size(); ++i) {
                        Found f{hosts[i], batch[i].second, std::move(infos[i])};
                        if (!f.ADB && !f.Info) continue;
                        if (onFound_) onFound_(f);
                        MutexLock lk(run.mu);
                        auto at = std::lower_bound(
                            run.found.begin(), run.found.end(), f.IP,
                            [](const Found& x, const std::string& ip) { return ipLess(x.IP, ip); });
                        run.found.insert(at, std::move(f));
                    }
                }
            } catch (...) {
            }
        });

        SweepPlan plan;
        plan.spans = run.ranges.spans;
        plan.ports = ports;
        plan.slots = opt_.slots;
        plan.pace = opt_.pace;
        plan.connectTimeout = opt_.connectTimeout;
        plan.done = [&](std::uint32_t a, unsigned open) {
            if (open) {
                std::lock_guard lk(qmu);
                queue.emplace_back(a, (open & adbBit) != 0);
                qcv.notify_all();
            }
            run.swept.fetch_add(1);
        };
        sweep(run.ctx, plan);
        {
            std::lock_guard lk(qmu);
            swept = true;
            qcv.notify_all();
        }
        identify.join();
    } catch (...) {
    }
    run.done.store(true);
    if (run.onEnd) {
        try {
            run.onEnd(run.state());
        } catch (...) {
        }
    }
}

}  // namespace zs::discovery
