// The search of typed ranges on silent networks: how long a /22 and a /16 take, how many
// sockets are in flight, and how many packets (address lookups, for addresses on the link)
// leave the computer a second, with the chosen slots and pace beside other settings, all in
// one run. Writes bench/search-results.md.
//
// It sweeps, so it runs only inside a network namespace of its own: started as root, it starts
// itself again under `unshare -n` and builds there a link 10.40.0.1/16 whose far end answers
// nothing (every address on it costs an address lookup that goes unanswered), and a routed
// network 10.50.0.0/16 behind a gateway on that link that drops everything (no lookup per
// address: silence after the first hop). Nothing leaves the namespace.
//
//   sudo build/dev/bench/search-bench [--quick]     (--quick: the /22 rows only)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/search.hpp"

using namespace zs::discovery;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& c) { return std::system(c.c_str()); }

// The packets the link z0 has sent (/proc/net/dev is this namespace's; /sys may not be).
long txPackets() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != "z0") continue;
        std::istringstream f(line.substr(colon + 1));
        long v = -1;
        for (int i = 0; i < 10; ++i) f >> v;  // received: 8 fields; sent: bytes, packets
        return v;
    }
    return -1;
}

int socketsInUse() {
    std::ifstream in("/proc/net/sockstat");
    std::string w;
    while (in >> w)
        if (w == "TCP:") {
            int n = -1;
            in >> w >> n;
            return n;
        }
    return -1;
}

struct Row {
    std::string what, network, setting;
    std::uint64_t addresses = 0;
    double seconds = 0;
    int peakSockets = 0;
    double packetsPerSecond = 0, peakPacketsPerSecond = 0;
    double ideal = 0;  // at the pace alone, plus one attempt's time
};

// Samples the sockets in use and the link's sent packets while f runs.
template <class F>
Row measure(F&& f) {
    Row r;
    std::atomic<bool> stop{false};
    std::atomic<int> peak{0};
    std::atomic<double> peakRate{0};
    const long tx0 = txPackets();
    std::thread sampler([&] {
        long last = txPackets();
        auto lastAt = Clock::now();
        while (!stop) {
            peak = std::max(peak.load(), socketsInUse());
            std::this_thread::sleep_for(5ms);
            if (Clock::now() - lastAt >= 250ms) {
                const long now = txPackets();
                const double s = std::chrono::duration<double>(Clock::now() - lastAt).count();
                peakRate = std::max(peakRate.load(), static_cast<double>(now - last) / s);
                last = now;
                lastAt = Clock::now();
            }
        }
    });
    const auto t0 = Clock::now();
    f();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    sampler.join();
    r.peakSockets = peak;
    r.packetsPerSecond = static_cast<double>(txPackets() - tx0) / r.seconds;
    r.peakPacketsPerSecond = peakRate;
    return r;
}

Row searchRow(const std::string& ranges, const std::string& network, std::size_t slots, double pace,
              const std::string& setting) {
    SearchOptions opt;
    opt.slots = slots;
    opt.pace = pace;
    opt.fetch = [](const std::string&) -> std::optional<InfoDoc> { return std::nullopt; };
    Search search("5555", {}, opt);
    auto list = parseRanges(ranges);
    if (!list) {
        std::fprintf(stderr, "bad ranges %s\n", ranges.c_str());
        std::exit(1);
    }
    Row r = measure([&] {
        search.start(*list, ranges);
        while (!search.state().done) std::this_thread::sleep_for(5ms);
    });
    r.what = ranges;
    r.network = network;
    r.setting = setting;
    r.addresses = list->total;
    if (pace > 0) r.ideal = static_cast<double>(list->total) / pace + 0.7;
    return r;
}

// The default search's sweep: one port, 128 attempts at once, no pace, over /24 blocks.
Row scanRow(const std::string& ranges, const std::string& network) {
    auto list = parseRanges(ranges);
    SweepPlan plan;
    plan.spans = list->spans;
    plan.ports = {5555};
    plan.slots = kSweepSlots;
    Row r = measure([&] { sweep(Context::withTimeout(30min), plan); });
    r.what = ranges;
    r.network = network;
    r.setting = "128 at once, one port, no pace (the /24 search's sweep)";
    r.addresses = list->total;
    return r;
}

std::string fmt(double v, int digits = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

int inside(bool quick) {
    for (const char* c : {"ip link set lo up", "ip link add z0 type veth peer name z0p", "ip link set z0p up",
                          "ip addr add 10.40.0.1/16 dev z0", "ip link set z0 up",
                          // A gateway that takes everything and answers nothing.
                          "ip neigh add 10.40.0.254 lladdr 02:00:00:00:00:fe dev z0 nud permanent",
                          "ip route add 10.50.0.0/16 via 10.40.0.254"})
        if (sh(c) != 0) {
            std::fprintf(stderr, "setup failed: %s\n", c);
            return 1;
        }
    auto up = [] { return sh("ip link show z0 | grep -q 'state UP'") == 0; };
    for (int i = 0; i < 1000 && !up(); ++i) std::this_thread::sleep_for(10ms);
    if (!up()) {
        std::fprintf(stderr, "the link did not come up\n");
        return 1;
    }
    const std::string chosen =
        std::to_string(kSearchSlots) + " addresses at once, " + fmt(kSearchPace, 0) + " a second";
    std::vector<Row> rows;
    auto run = [&](Row r) {
        std::printf("%-16s %-9s %-60s %6.2f s, peak %d sockets, %.0f packets/s (peak %.0f)\n", r.what.c_str(),
                    r.network.c_str(), r.setting.c_str(), r.seconds, r.peakSockets, r.packetsPerSecond,
                    r.peakPacketsPerSecond);
        std::fflush(stdout);
        rows.push_back(std::move(r));
    };
    for (const auto& [ranges, network] :
         {std::pair<std::string, std::string>{"10.40.4.0/22", "on the link"}, {"10.50.4.0/22", "routed"}}) {
        run(scanRow(ranges, network));
        run(searchRow(ranges, network, kSearchSlots, kSearchPace, chosen + " (chosen)"));
        run(searchRow(ranges, network, kSearchSlots, 0,
                      std::to_string(kSearchSlots) + " addresses at once, no pace"));
        run(searchRow(ranges, network, 2 * kSearchSlots, 2 * kSearchPace,
                      std::to_string(2 * kSearchSlots) + " addresses at once, " + fmt(2 * kSearchPace, 0) +
                          " a second"));
    }
    if (!quick) {
        run(searchRow("10.40.0.0/16", "on the link", kSearchSlots, kSearchPace, chosen + " (chosen)"));
        run(searchRow("10.50.0.0/16", "routed", kSearchSlots, kSearchPace, chosen + " (chosen)"));
    }

    std::ostringstream md;
    md << "# Searching typed ranges: silent networks\n\n"
       << "`bench/search_bench.cpp` (target `search-bench`), in a network namespace of its own: a link "
          "10.40.0.1/16 where nobody answers (each address costs an address lookup of the network that goes "
          "unanswered) and a network 10.50.0.0/16 routed through a gateway on it that drops everything. "
          "Each address is dialed on both ports (5555 and 47616) at once; every attempt ends after 700 ms. "
          "Machine: "
       << std::thread::hardware_concurrency() << " cores; one run, side by side.\n\n"
       << "| range | network | setting | addresses | time | at the pace alone | sockets in flight (peak) | "
          "packets "
          "sent a second (mean / peak) |\n|---|---|---|---|---|---|---|---|\n";
    for (const auto& r : rows)
        md << "| " << r.what << " | " << r.network << " | " << r.setting << " | " << r.addresses << " | "
           << fmt(r.seconds, 2) << " s | " << (r.ideal > 0 ? fmt(r.ideal, 2) + " s" : "—") << " | "
           << r.peakSockets << " | " << fmt(r.packetsPerSecond, 0) << " / " << fmt(r.peakPacketsPerSecond, 0)
           << " |\n";
    md << "\nThe packets are what leaves the computer's interface: on the link, the address lookups (up to "
          "three "
          "for an address nobody answers, one a second); routed, the connection attempts themselves (each "
          "attempt's first packet, and its retry after a second where the attempt lasts that long, which at "
          "700 ms it does not).\n";
    const std::string out = std::string(ZANDOLIN_BENCH_DIR) + "/search-results.md";
    std::ofstream(out) << md.str();
    std::printf("wrote %s\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (std::getenv("ZANDOLIN_SEARCH_BENCH_NETNS")) return inside(quick);
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "run as root: the bench sweeps, and may only do so in a network namespace of its own\n");
        return 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return WEXITSTATUS(
        sh("ZANDOLIN_SEARCH_BENCH_NETNS=1 unshare -n '" + self + "'" + (quick ? " --quick" : "")));
}
