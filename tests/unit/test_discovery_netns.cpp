// The local networks and the TCP sweep, on real interfaces. A sweep dials every host of
// every private /24 of the machine, so each test here runs again in a fresh network
// namespace of its own (`unshare -n`), builds veth pairs with test addresses there,
// checks that nothing else exists, and only then sweeps. Without root the tests skip with
// a message; as root, a namespace that cannot be made fails the test.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "discovery/discovery.hpp"
#include "discovery/search.hpp"

using namespace zs::discovery;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInNetns = "ZANDOLIN_DISCOVERY_TEST_NETNS";

bool inNetns() { return std::getenv(kInNetns) != nullptr; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs the current test in a fresh network namespace and reports its result here.
void runInNetns() {
#ifndef __linux__
    GTEST_SKIP() << "network namespaces need Linux";
#else
    if (sh("[ \"$(id -u)\" = 0 ]") != 0)
        GTEST_SKIP() << "this test sweeps, which it may only do in a network namespace of its own; that "
                        "needs root (CI runs as root)";
    ASSERT_EQ(sh("command -v unshare >/dev/null && command -v ip >/dev/null"), 0)
        << "unshare and ip are needed";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = std::string(kInNetns) + "=1 unshare -n '" + self +
                      "' --gtest_color=no --gtest_filter=" + info->test_suite_name() + "." + info->name();
    EXPECT_EQ(sh(cmd), 0) << "the test failed inside its namespace (its output is above): " << cmd;
#endif
}

// Waits (bounded) until every interface that was brought up also runs: "ip link set up"
// only asks for it, and the kernel reports a veth running a moment later. Until then the
// machine's networks leave it out and a sweep finds nothing. The peer "<name>p" of a veth
// left down never runs and is not waited for.
::testing::AssertionResult linksRunning() {
    std::string waiting;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return ::testing::AssertionFailure() << "getifaddrs";
        std::map<std::string, unsigned> flags;
        for (ifaddrs* a = list; a; a = a->ifa_next) flags[a->ifa_name] = a->ifa_flags;
        freeifaddrs(list);
        waiting.clear();
        for (const auto& [name, f] : flags) {
            if (!(f & IFF_UP) || (f & IFF_RUNNING)) continue;
            const auto peer = flags.find(name.substr(0, name.size() - 1));
            if (name.ends_with('p') && peer != flags.end() && !(peer->second & IFF_UP)) continue;
            waiting = name;
        }
        if (waiting.empty()) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "link " << waiting << " did not come up";
}

// In the child: refuse to go on unless this is a namespace with nothing but loopback, then
// bring lo up and run the setup commands.
::testing::AssertionResult setUp(const std::vector<std::string>& cmds) {
    for (const auto& ni : zs::platform::interfaces())
        if (ni.name != "lo")
            return ::testing::AssertionFailure() << "not a fresh namespace: interface " << ni.name;
    if (sh("ip link set lo up") != 0) return ::testing::AssertionFailure() << "ip link set lo up";
    for (const auto& c : cmds)
        if (sh(c) != 0) return ::testing::AssertionFailure() << "setup failed: " << c;
    return linksRunning();
}

// Every IPv4 address in the namespace, "a.b.c.d/p", sorted.
std::vector<std::string> allIPv4() {
    std::vector<std::string> out;
    for (const auto& ni : zs::platform::interfaces())
        for (const auto& a : ni.addrs)
            if (!a.v6)
                out.push_back(std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
                              std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]) + "/" +
                              std::to_string(a.prefix));
    std::sort(out.begin(), out.end());
    return out;
}

std::string veth(const std::string& name, const std::vector<std::string>& addrs, bool up = true) {
    std::string c =
        "ip link add " + name + " type veth peer name " + name + "p && ip link set " + name + "p up";
    for (const auto& a : addrs)
        c += " && ip addr add " + a + " dev " + name + (a.find(':') != std::string::npos ? " nodad" : "");
    if (up) c += " && ip link set " + name + " up";
    return c;
}

// Accepts on addr:port and records, per connection, how many bytes arrived before the
// far end closed.
class Listener {
   public:
    Listener(const std::string& addr, unsigned short port)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(addr), port)), addr_(addr), port_(port) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (stop_ || ec) return;
                char buf[256];
                std::size_t total = 0;
                while (!ec) total += s.read_some(asio::buffer(buf), ec);
                std::lock_guard lk(mu_);
                bytes_.push_back(ec == asio::error::eof ? static_cast<long>(total) : -1);
            }
        });
    }
    ~Listener() {
        stop_ = true;
        tcp::socket poke(io_);
        boost::system::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::make_address(addr_), port_), ec);
        thread_.join();
    }
    std::vector<long> bytes() {
        std::lock_guard lk(mu_);
        return bytes_;
    }

   private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string addr_;
    unsigned short port_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<long> bytes_;
    std::thread thread_;
};

// Samples how many TCP sockets of this namespace are in use (hashed: connecting,
// connected or listening) and keeps the largest count seen. The kernel keeps this as one
// counter per namespace, so each sample is a snapshot; a walk over /proc/net/tcp is not,
// and counts a slot's old and new socket both when it runs across a round's turnover.
// During a silent sweep with no listener, the count is the number of attempts in flight.
class InFlightSampler {
   public:
    InFlightSampler() {
        thread_ = std::thread([this] {
            while (!stop_) {
                max_ = std::max(max_.load(), count());
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~InFlightSampler() { stopNow(); }
    int stopNow() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return max_;
    }
    static int count() {
        std::ifstream in("/proc/net/sockstat");
        std::string word;
        while (in >> word)
            if (word == "TCP:") {
                int n = -1;
                in >> word >> n;  // "inuse" N
                return word == "inuse" ? n : -1;
            }
        return -1;
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> max_{0};
    std::thread thread_;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return ipLess(a, b); });
    return v;
}

}  // namespace

#define IN_PRIVATE_NETNS() \
    do {                   \
        if (!inNetns()) {  \
            runInNetns();  \
            return;        \
        }                  \
    } while (0)

TEST(LocalNets, OwnSlash24sOfUpInterfacesOnly) {
    IN_PRIVATE_NETNS();
    ASSERT_TRUE(setUp({
        veth("z0", {"192.168.7.1/24", "192.168.7.77/16", "fd00::1/64"}), veth("z1", {"10.20.30.40/16"}),
        veth("z2", {"192.168.7.201/24"}),                                  // the same /24 again
        veth("z3", {"169.254.3.4/16", "100.64.0.1/10", "172.32.0.1/16"}),  // none of them private
        veth("z4", {"172.16.9.1/24"}, false),                              // down
        "ip addr add 192.168.99.1/24 dev lo",                              // loopback
    }));
    EXPECT_EQ(allIPv4(),
              (std::vector<std::string>{"10.20.30.40/16", "100.64.0.1/10", "127.0.0.1/8", "169.254.3.4/16",
                                        "172.16.9.1/24", "172.32.0.1/16", "192.168.7.1/24",
                                        "192.168.7.201/24", "192.168.7.77/16", "192.168.99.1/24"}));
    std::vector<std::string> nets;
    for (const auto& n : localNets()) nets.push_back(netText(n));
    EXPECT_EQ(nets, (std::vector<std::string>{"192.168.7.0", "10.20.30.0"}));

    // Brought up, the fourth interface counts, after the others.
    ASSERT_EQ(sh("ip link set z4 up"), 0);
    ASSERT_TRUE(linksRunning());
    nets.clear();
    for (const auto& n : localNets()) nets.push_back(netText(n));
    EXPECT_EQ(nets, (std::vector<std::string>{"192.168.7.0", "10.20.30.0", "172.16.9.0"}));
}

TEST(ScanPort, ReturnsExactlyTheHostsThatAcceptWithoutPortAndSendsNothing) {
    IN_PRIVATE_NETNS();
    // .0 and .255 listen too (as /32 addresses) but are never dialed; .1 is the machine's
    // own address and is dialed like any other.
    ASSERT_TRUE(setUp({veth("z0", {"192.168.7.1/24", "192.168.7.5/24", "192.168.7.9/24", "192.168.7.0/32",
                                   "192.168.7.255/32", "192.168.7.200/24"})}));
    ASSERT_EQ(allIPv4(),
              (std::vector<std::string>{"127.0.0.1/8", "192.168.7.0/32", "192.168.7.1/24", "192.168.7.200/24",
                                        "192.168.7.255/32", "192.168.7.5/24", "192.168.7.9/24"}));
    std::vector<std::unique_ptr<Listener>> ls;
    for (const char* h : {"192.168.7.1", "192.168.7.5", "192.168.7.9", "192.168.7.0", "192.168.7.255"})
        ls.push_back(std::make_unique<Listener>(h, 5555));
    Listener other("192.168.7.200", 5556);  // another port: not found

    auto ctx = Context::withTimeout(20s);
    auto found = scanPort(ctx, "5555");
    EXPECT_EQ(sorted(found), (std::vector<std::string>{"192.168.7.1", "192.168.7.5", "192.168.7.9"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ls[i]->bytes(), std::vector<long>{0}) << i;  // one connection, no byte
    EXPECT_TRUE(ls[3]->bytes().empty());
    EXPECT_TRUE(ls[4]->bytes().empty());
    EXPECT_TRUE(other.bytes().empty());

    // Ports the connection call cannot use: every attempt fails, nothing is dialed.
    for (const char* bad : {"", "0", "65536", "abc", "55 55", "-1"}) {
        std::vector<std::string> none;
        auto took = timed([&] { none = scanPort(ctx, bad); });
        EXPECT_TRUE(none.empty()) << bad;
        EXPECT_LT(took, 500ms) << bad;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ls[i]->bytes().size(), 1u) << i;
}

TEST(ScanPort, AtMost128AttemptsInFlightAndTwoRoundsForASilentSlash24) {
    IN_PRIVATE_NETNS();
    // Nobody owns the other 253 addresses: every attempt waits out its 700 ms.
    ASSERT_TRUE(setUp({veth("z0", {"10.9.9.1/24"})}));
    ASSERT_EQ(allIPv4(), (std::vector<std::string>{"10.9.9.1/24", "127.0.0.1/8"}));
    ASSERT_EQ(InFlightSampler::count(), 0);

    {
        InFlightSampler sampler;
        std::vector<std::string> found;
        auto took = timed([&] { found = scanPort(Context::withTimeout(20s), "5555"); });
        int peak = sampler.stopNow();
        std::printf("one sweep: peak %d attempts in flight, %lld ms\n", peak,
                    static_cast<long long>(took.count()));
        EXPECT_TRUE(found.empty());
        EXPECT_LE(peak, 128);
        EXPECT_GE(peak, 100) << "the sampler should see the slots nearly full";
        // 254 hosts through 128 slots of 700 ms: two rounds, never one, never many.
        EXPECT_GE(took, 1350ms);
        EXPECT_LT(took, 3500ms);
    }
    {
        // Two sweeps at once share nothing: each has its 128 slots and its own two rounds.
        InFlightSampler sampler;
        std::vector<std::string> a, b;
        auto took = timed([&] {
            std::thread ta([&] { a = scanPort(Context::withTimeout(20s), "5555"); });
            std::thread tb([&] { b = scanPort(Context::withTimeout(20s), "47616"); });
            ta.join();
            tb.join();
        });
        int peak = sampler.stopNow();
        std::printf("two sweeps: peak %d attempts in flight, %lld ms\n", peak,
                    static_cast<long long>(took.count()));
        EXPECT_TRUE(a.empty() && b.empty());
        EXPECT_LE(peak, 256);
        EXPECT_GT(peak, 160);
        EXPECT_GE(took, 1350ms);
        EXPECT_LT(took, 3500ms);
    }
}

TEST(ScanPort, EndsWithTheContext) {
    IN_PRIVATE_NETNS();
    ASSERT_TRUE(setUp({veth("z0", {"10.9.9.1/24", "10.9.9.3/24", "10.9.9.200/24"})}));
    ASSERT_EQ(allIPv4(),
              (std::vector<std::string>{"10.9.9.1/24", "10.9.9.200/24", "10.9.9.3/24", "127.0.0.1/8"}));
    Listener early("10.9.9.3", 5555);   // dialed in the first round
    Listener late("10.9.9.200", 5555);  // only reached once a slot of the first round frees up

    // Already ended: every attempt fails at once, nothing is dialed.
    std::vector<std::string> found;
    auto took = timed([&] { found = scanPort(Context(Clock::now() - 1ms), "5555"); });
    EXPECT_TRUE(found.empty());
    EXPECT_LT(took, 500ms);
    EXPECT_TRUE(early.bytes().empty());

    // The deadline passes during the first round: its attempts end then, the rest never start.
    // (Run to its end, the sweep would take two rounds of 700 ms and find .200 as well.)
    took = timed([&] { found = scanPort(Context::withTimeout(250ms), "5555"); });
    EXPECT_EQ(found, std::vector<std::string>{"10.9.9.3"});
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 1200ms);

    // The stop flag, raised from another task, does the same.
    auto ctx = Context::withTimeout(20s);
    std::thread stopper([ctx] {
        std::this_thread::sleep_for(250ms);
        ctx.cancel();
    });
    took = timed([&] { found = scanPort(ctx, "5555"); });
    stopper.join();
    EXPECT_EQ(found, std::vector<std::string>{"10.9.9.3"});
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 1200ms);
    EXPECT_TRUE(late.bytes().empty());
}

TEST(ScanPort, NoPrivateNetworkMeansNoAttempt) {
    IN_PRIVATE_NETNS();
    ASSERT_TRUE(setUp({veth("z0", {"169.254.3.4/16", "100.64.0.1/10", "fd00::1/64"}),
                       veth("z1", {"192.168.7.1/24"}, false)}));
    EXPECT_TRUE(localNets().empty());
    std::vector<std::string> found = {"x"};
    auto took = timed([&] { found = scanPort(Context::withTimeout(20s), "5555"); });
    EXPECT_TRUE(found.empty());
    EXPECT_LT(took, 500ms);
}

namespace {

// Polls the search until pred holds for its state (or the bound passes); the last state.
template <class P>
SearchState waitState(const Search& s, P pred, std::chrono::milliseconds bound = 20s) {
    SearchState st = s.state();
    for (auto until = Clock::now() + bound; !pred(st) && Clock::now() < until;
         std::this_thread::sleep_for(5ms))
        st = s.state();
    return st;
}

}  // namespace

TEST(Search, DialsBothPortsOfEveryAddressAtItsPaceAndListsEachTvOnceIdentified) {
    IN_PRIVATE_NETNS();
    // A /22 the computer is on, with three hosts that listen: one on the ADB port only, one on
    // the info port only, one on both. Nobody owns the other 1,019 addresses.
    ASSERT_TRUE(setUp({veth("z0", {"10.9.0.1/22", "10.9.0.5/22", "10.9.1.7/22", "10.9.3.200/22"})}));
    Listener adbOnly("10.9.0.5", 5555), infoOnly("10.9.1.7", 47616), bothAdb("10.9.3.200", 5555),
        bothInfo("10.9.3.200", 47616);
    const int idle = InFlightSampler::count();

    std::mutex mu;
    std::vector<std::string> asked, told;
    SearchOptions opt;
    opt.fetch = [&](const std::string& url) -> std::optional<InfoDoc> {
        std::lock_guard lk(mu);
        asked.push_back(url);
        if (url == infoURL("10.9.0.5")) return std::nullopt;  // no app answers there
        return readInfoDoc(R"({"zandolin":true,"room":"204"})");
    };
    Search search(
        "5555",
        [&](const Found& f) {
            std::lock_guard lk(mu);
            told.push_back(f.IP);
        },
        opt);
    auto ranges = parseRanges("10.9.0.0/22");
    ASSERT_TRUE(ranges);
    std::atomic<int> ends{0};

    InFlightSampler sampler;
    const auto t0 = Clock::now();
    const auto id = search.start(*ranges, "10.9.0.0/22", [&](const SearchState& st) {
        EXPECT_TRUE(st.done);
        ++ends;
    });
    EXPECT_TRUE(search.running());
    // Progress rises while the sweep runs, and is seen between its ends.
    std::vector<std::uint64_t> seen;
    SearchState st = waitState(search, [&](const SearchState& x) {
        if (seen.empty() || seen.back() != x.swept) seen.push_back(x.swept);
        return x.done;
    });
    const auto took = Clock::now() - t0;
    const int peak = sampler.stopNow();
    std::printf("a silent /22 with three hosts: %lld ms, peak %d sockets in flight\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                peak);

    ASSERT_TRUE(st.done);
    EXPECT_FALSE(search.running());
    EXPECT_EQ(st.id, id);
    EXPECT_EQ(st.total, 1022u);
    EXPECT_EQ(st.swept, 1022u);
    EXPECT_EQ(st.ranges, "10.9.0.0/22");
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto n) { return n > 0 && n < 1022; }));
    ASSERT_EQ(st.found.size(), 3u);
    EXPECT_EQ(st.found[0].IP, "10.9.0.5");
    EXPECT_TRUE(st.found[0].ADB);
    EXPECT_FALSE(st.found[0].Info);
    EXPECT_EQ(st.found[1].IP, "10.9.1.7");
    EXPECT_FALSE(st.found[1].ADB);
    EXPECT_TRUE(st.found[1].Info);
    EXPECT_EQ(st.found[2].IP, "10.9.3.200");
    EXPECT_TRUE(st.found[2].ADB && st.found[2].Info);
    EXPECT_EQ(ends.load(), 1);
    {
        std::lock_guard lk(mu);
        // Only hosts that accepted are asked, each once; each TV is told once.
        EXPECT_EQ(sorted(told), (std::vector<std::string>{"10.9.0.5", "10.9.1.7", "10.9.3.200"}));
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (std::vector<std::string>{infoURL("10.9.0.5"), infoURL("10.9.1.7"),
                                                   infoURL("10.9.3.200")}));
    }
    // Nothing was written to the hosts: a connection, closed.
    EXPECT_EQ(adbOnly.bytes(), std::vector<long>{0});
    EXPECT_EQ(infoOnly.bytes(), std::vector<long>{0});
    // 1,022 addresses at 400 a second take at least 2.5 s; the bound is generous (a busy machine).
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 15s);
    // Two sockets per address in flight, never more than the slots allow.
    EXPECT_LE(peak, idle + 2 * static_cast<int>(kSearchSlots) + 4);
    EXPECT_EQ(InFlightSampler::count(), idle);
}

TEST(Search, AStopEndsItAtOnceAndANewStartReplacesTheOneThatRuns) {
    IN_PRIVATE_NETNS();
    ASSERT_TRUE(setUp({veth("z0", {"10.9.0.1/22", "10.9.0.2/22"})}));
    Listener tv("10.9.0.2", 5555);
    const int idle = InFlightSampler::count();
    SearchOptions opt;
    opt.fetch = [](const std::string&) -> std::optional<InfoDoc> { return std::nullopt; };
    Search search("5555", {}, opt);
    EXPECT_EQ(search.state().id, 0u);
    EXPECT_FALSE(search.stop());  // none ran

    const auto first = search.start(*parseRanges("10.9.0.0/22"), "10.9.0.0/22");
    SearchState st = waitState(search, [](const SearchState& x) { return x.swept > 100; });
    ASSERT_GT(st.swept, 100u);
    ASSERT_FALSE(st.done);
    auto t0 = Clock::now();
    EXPECT_TRUE(search.stop());
    EXPECT_LT(Clock::now() - t0, 1s);
    st = search.state();
    EXPECT_EQ(st.id, first);
    EXPECT_TRUE(st.done);
    EXPECT_LT(st.swept, 1022u);
    EXPECT_FALSE(search.running());
    // Every socket of the sweep is closed by then.
    EXPECT_EQ(InFlightSampler::count(), idle);
    EXPECT_FALSE(search.stop());  // already ended

    // A new start while one runs: the old one ends, the new one is what polls see.
    search.start(*parseRanges("10.9.0.0/22"), "10.9.0.0/22");
    ASSERT_TRUE(waitState(search, [](const SearchState& x) { return x.swept > 10; }).swept > 10);
    t0 = Clock::now();
    const auto second = search.start(*parseRanges("10.9.0.2"), "10.9.0.2");
    EXPECT_LT(Clock::now() - t0, 1s);
    st = waitState(search, [](const SearchState& x) { return x.done; });
    EXPECT_EQ(st.id, second);
    EXPECT_EQ(st.id, first + 2);
    EXPECT_EQ(st.total, 1u);
    EXPECT_EQ(st.swept, 1u);
    ASSERT_EQ(st.found.size(), 1u);
    EXPECT_EQ(st.found[0].IP, "10.9.0.2");
    EXPECT_EQ(InFlightSampler::count(), idle);
}
