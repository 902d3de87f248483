// The site log's costs, measured on this machine's disk in a temporary folder:
//  1. a change while 100 writers change the log at once (each plays an activation: the TV
//     seen, the run begun, six steps, the run ended), beside one writer alone: wall time and
//     process CPU per change, and how long one call took (waiting for the lock included);
//  2. the file's size after 300 TVs with 3 runs each;
//  3. the time to open that log (checks included) and answer the page's two queries.
// Prints a Markdown report; with --out FILE also writes it there.
//
//   build/dev/bench/sitelog-bench [--writers N] [--rounds R] [--out FILE]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sitelog/sitelog.hpp"

namespace fs = std::filesystem;
namespace sl = zs::sitelog;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zs-sitelog-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "sitelog-bench: %s failed\n", what);
        std::exit(1);
    }
}

// One activation's changes for the TV at index i; each call's duration goes to lat.
int activation(sl::Store& log, sl::SiteId site, int i, std::int64_t t, std::vector<double>& lat) {
    int changes = 0;
    auto timed = [&](auto&& f) {
        const auto a = Clock::now();
        f();
        lat.push_back(ms(Clock::now() - a));
        ++changes;
    };
    const std::string addr = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256);
    sl::TvId tv = 0;
    timed([&] {
        sl::Facts f;
        f.serial = "SER" + std::to_string(i);
        f.maker = "Amazon";
        f.model = "AFTKA";
        f.name = "Fire TV " + std::to_string(i);
        f.sdk = 30;
        f.hotel = "Grand Hotel";
        f.room = std::to_string(100 + i);
        f.versionName = "2.3.0";
        f.versionCode = 230;
        f.overlay = false;
        auto r = log.sawTv(site, addr, f, t);
        must(r.has_value(), "sawTv");
        tv = *r;
    });
    sl::RunId run = 0;
    timed([&] {
        auto r = log.beginRun(tv, sl::RunKind::Activate, t, "2.3.0");
        must(r.has_value(), "beginRun");
        run = *r;
    });
    for (const char* step : {"connect", "download", "install", "permission", "open", "done"})
        timed([&] { must(!log.reached(run, step), "reached"); });
    timed([&] {
        sl::RunEnd e;
        e.outcome = i % 10 ? sl::Outcome::Done : sl::Outcome::Failed;
        e.endedMs = t + 60'000;
        e.code = i % 10 ? "" : "INSTALL_FAILED";
        e.message = i % 10 ? "" : "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
        e.versionAfter = "2.4.1";
        e.packageVersion = "2.4.1";
        must(!log.endRun(run, e), "endRun");
    });
    return changes;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Phase {
    int writers = 0;
    int changes = 0;
    double wallMs = 0;
    double cpuMs = 0;
    std::vector<double> lat;
};

// The same activations (`tvs` TVs, `rounds` each) from `threads` threads at once; thread k
// takes the TVs k, k + threads, ...
Phase parallel(int threads, int tvs, int rounds) {
    TempDir dir;
    sl::Store log(dir.path.string());
    auto site = log.site({"Grand Hotel", sl::Naming::Hotel}, 0);
    must(site.has_value(), "site");
    Phase ph;
    ph.writers = threads;
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::vector<int> changes(static_cast<size_t>(threads));
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (int k = 0; k < threads; ++k)
            pool.emplace_back([&, k] {
                const auto K = static_cast<size_t>(k);
                for (int r = 0; r < rounds; ++r)
                    for (int i = k; i < tvs; i += threads)
                        changes[K] += activation(log, *site, i, 1'734'000'000'000 + r * 100'000, lat[K]);
            });
    }
    ph.wallMs = ms(Clock::now() - t0);
    ph.cpuMs = (cpuSeconds() - cpu0) * 1000;
    for (int k = 0; k < threads; ++k) {
        ph.changes += changes[static_cast<size_t>(k)];
        ph.lat.insert(ph.lat.end(), lat[static_cast<size_t>(k)].begin(), lat[static_cast<size_t>(k)].end());
    }
    must(log.health().kept, "keeping the log");
    return ph;
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    int writers = 100, rounds = 3;
    std::string out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--writers") writers = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--out") out = argv[i + 1];
    }
    std::ostringstream md;
    md << "# Site log: measured costs\n\n";
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    md << "Machine: " << std::thread::hardware_concurrency()
       << " cores (load average at the start: " << load.substr(0, load.find(' '))
       << "); the log in a temporary folder under " << fs::temp_directory_path().string()
       << ". SQLite in WAL mode, synchronous=NORMAL, one transaction per change. `bench/sitelog_bench.cpp`, "
       << writers << " TVs, " << rounds
       << " activations of each (9 changes per activation: the TV seen, the run begun, six steps, the run "
          "ended), from one thread and from one thread per TV.\n\n";

    // 1. Changes with many writers at once, beside one writer alone.
    const Phase one = parallel(1, writers, rounds);
    const Phase many = parallel(writers, writers, rounds);
    md << "## A change during parallel activations\n\n";
    md << "| writers | changes | wall time | wall time per change | process CPU per change | one call: "
          "median | "
          "p99 | max |\n|---|---|---|---|---|---|---|---|\n";
    for (const Phase* p : {&one, &many}) {
        md << "| " << p->writers << " | " << p->changes << " | " << fmt("%.0f ms", p->wallMs) << " | "
           << fmt("%.1f µs", p->wallMs * 1000 / p->changes) << " | "
           << fmt("%.1f µs", p->cpuMs * 1000 / p->changes) << " | " << fmt("%.2f ms", pct(p->lat, 0.5))
           << " | " << fmt("%.2f ms", pct(p->lat, 0.99)) << " | " << fmt("%.2f ms", pct(p->lat, 1.0))
           << " |\n";
    }
    md << "\nOne call's time includes waiting for the store's lock while other writers' changes go first. "
          "Here every writer changes the log as fast as it can, a burst of "
       << fmt("%.0f", many.changes * 1000.0 / many.wallMs)
       << " changes a second; a real activation makes its nine changes over a minute or more.\n\n";

    // 2. and 3. 300 TVs with 3 runs each.
    TempDir dir;
    const fs::path file = dir.path / sl::kFileName;
    std::uintmax_t walOpen = 0;
    {
        sl::Store log(dir.path.string());
        auto site = log.site({"Grand Hotel", sl::Naming::Hotel}, 0);
        must(site.has_value(), "site");
        std::vector<double> lat;
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 300; ++i)
                activation(log, *site, i, 1'734'000'000'000 + r * 86'400'000LL, lat);
        std::error_code ec;
        walOpen = fs::file_size(fs::path(file) += "-wal", ec);
    }
    const auto size = fs::file_size(file);
    md << "## The file after 300 TVs × 3 activations\n\n";
    md << "| file | size |\n|---|---|\n";
    md << "| site-log.db after closing (write-ahead log folded in) | " << fmt("%.0f KiB", size / 1024.0)
       << " |\n";
    md << "| site-log.db-wal while open, before closing | " << fmt("%.0f KiB", walOpen / 1024.0) << " |\n\n";

    std::vector<double> openMs, sitesMs, tvsMs;
    std::size_t tvs = 0;
    for (int k = 0; k < 7; ++k) {
        const auto a = Clock::now();
        sl::Store log(dir.path.string());
        const auto b = Clock::now();
        auto sites = log.sites();
        const auto c = Clock::now();
        must(sites && sites->size() == 1 && log.health().kept, "sites");
        auto list = log.tvs((*sites)[0].id);
        const auto d = Clock::now();
        must(list.has_value(), "tvs");
        tvs = list->size();
        openMs.push_back(ms(b - a));
        sitesMs.push_back(ms(c - b));
        tvsMs.push_back(ms(d - c));
    }
    md << "## Opening that log and answering the page\n\n";
    md << "Seven opens one after another (the file in the page cache after the first); median and "
          "highest.\n\n";
    md << "| step | median | highest |\n|---|---|---|\n";
    md << "| open (checks, quick_check, interrupted runs marked) | " << fmt("%.2f ms", pct(openMs, 0.5))
       << " | " << fmt("%.2f ms", pct(openMs, 1.0)) << " |\n";
    md << "| the sites with their summary | " << fmt("%.2f ms", pct(sitesMs, 0.5)) << " | "
       << fmt("%.2f ms", pct(sitesMs, 1.0)) << " |\n";
    md << "| every TV of the site (" << tvs << ") with its last runs | " << fmt("%.2f ms", pct(tvsMs, 0.5))
       << " | " << fmt("%.2f ms", pct(tvsMs, 1.0)) << " |\n";

    std::fputs(md.str().c_str(), stdout);
    if (!out.empty()) std::ofstream(out) << md.str();
    return 0;
}
