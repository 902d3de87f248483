// The site log's store: the site rule, identity across addresses, the page's queries, forget,
// reopening after SIGKILL, damaged and foreign files, and the fallback to memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "provisioning/device.hpp"
#include "provisioning/jobs.hpp"
#include "sitelog/sitelog.hpp"

namespace fs = std::filesystem;
using namespace zs::sitelog;

// The log keeps what the page shows today: no text is cut shorter than the TV's read-out and
// the job's error already are.
static_assert(kMaxFieldBytes == zs::provisioning::kMaxTVFieldBytes);
static_assert(kMaxMessageBytes == zs::provisioning::kMaxJobErrorBytes);

namespace {

constexpr std::int64_t kDay = 24LL * 3600 * 1000;
constexpr std::int64_t kT0 = 1'734'000'000'000;  // a day in December 2024, in ms

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zs-sitelog.XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void spill(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// A connection of the test's own, beside the store's, for what the store does not answer.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const fs::path& p, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, flags, nullptr), SQLITE_OK);
    }
    ~Raw() { sqlite3_close_v2(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "") << sql;
        sqlite3_free(err);
    }
    std::string one(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string out = "(prepare failed)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            out = "(no row)";
            if (sqlite3_step(s) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(s, 0);
                out = t ? reinterpret_cast<const char*>(t) : "NULL";
            }
        }
        sqlite3_finalize(s);
        return out;
    }
};

std::vector<std::string> damagedFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("site-log.damaged-"))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Facts serialOnly(const std::string& serial) {
    Facts f;
    f.serial = serial;
    return f;
}

RunEnd ending(Outcome outcome, std::int64_t endedMs, std::string code = {}, std::string message = {},
              std::string versionAfter = {}, std::string packageVersion = {}, bool offline = false) {
    RunEnd e;
    e.outcome = outcome;
    e.endedMs = endedMs;
    e.code = std::move(code);
    e.message = std::move(message);
    e.versionAfter = std::move(versionAfter);
    e.packageVersion = std::move(packageVersion);
    e.offline = offline;
    return e;
}

const TvRecord* byAddress(const std::vector<TvRecord>& tvs, const std::string& addr) {
    for (const auto& t : tvs)
        if (t.address == addr) return &t;
    return nullptr;
}

// A change that must succeed, with the value it made.
template <class T>
T ok(zs::Result<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : T{};
}
void ok(zs::Status s) { EXPECT_FALSE(s.has_value()) << (s ? s->text : ""); }

// Runs fn in a child process (fork) and answers what it found wrong, empty when nothing.
// The child may change what the whole process sees (its mounts, file size limit) without
// touching the test's own process.
std::string inChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        if (out.empty()) out = "ok";
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child ended abnormally: " + got;
    return got == "ok" ? std::string() : got;
}

// Makes dir read-only for this (child) process: a read-only bind mount of it in a mount
// namespace of its own as root (whom permission bits do not stop), its mode bits otherwise.
std::string makeReadOnly(const fs::path& dir) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "making mounts private failed";
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount failed";
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "read-only remount failed";
    } else if (chmod(dir.c_str(), 0500) != 0) {
        return "chmod failed";
    }
    const fs::path probe = dir / "probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) {
        close(fd);
        return "the folder is still writable";
    }
    return {};
}

}  // namespace

// --- the site rule ---------------------------------------------------------------------------

TEST(SiteRule, HotelElseTypedElseNetwork) {
    const std::string u = "\xC3\xBC";  // two bytes
    std::string longHotel;
    for (int i = 0; i < 200; ++i) longHotel += u;
    struct Case {
        const char* what;
        std::string hotel, typed, address;
        int prefix;
        std::optional<std::string> name;
        Naming naming;
    } cases[] = {
        {"the hotel wins, trimmed", "  Grand H\xC3\xB4tel \n", "typed", "10.1.2.3", 24, "Grand H\xC3\xB4tel",
         Naming::Hotel},
        {"blank hotel: typed", " \t", " Office ", "10.1.2.3", 24, "Office", Naming::Typed},
        {"neither: the /24", "", "", "192.168.1.20", 24, "network 192.168.1.0/24", Naming::Network},
        {"a /16", "", "", "172.16.45.7", 16, "network 172.16.0.0/16", Naming::Network},
        {"a /32 keeps the whole address", "", "", "10.0.0.9", 32, "network 10.0.0.9/32", Naming::Network},
        {"a /0", "", "", "10.0.0.9", 0, "network 0.0.0.0/0", Naming::Network},
        {"a hotel is bounded at a whole character", longHotel, "", "", 0, longHotel.substr(0, 256),
         Naming::Hotel},
        {"no IPv4 address", "", "", "fd00::1", 24, std::nullopt, Naming::Network},
        {"not an address", "", "", "10.0.0.256", 24, std::nullopt, Naming::Network},
        {"a prefix beyond 32", "", "", "10.0.0.1", 33, std::nullopt, Naming::Network},
        {"a negative prefix", "", "", "10.0.0.1", -1, std::nullopt, Naming::Network},
    };
    for (const auto& c : cases) {
        auto got = siteName(c.hotel, c.typed, c.address, c.prefix);
        ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->name, *c.name) << c.what;
        EXPECT_EQ(got->naming, c.naming) << c.what;
    }
}

// A site named after its network takes the hotel's name once one is known; any other keeps its
// name, and so does one whose new name is taken.
TEST(SiteLog, ANetworkSiteTakesTheHotelsNameOnce) {
    TempDir dir;
    Store log(dir.str());
    const SiteId net = ok(log.site({"network 10.0.0.0/24", Naming::Network}, kT0));
    const SiteId typed = ok(log.site({"Annex", Naming::Typed}, kT0));
    const SiteId other = ok(log.site({"network 10.0.1.0/24", Naming::Network}, kT0));
    const SiteId hotel = ok(log.site({"Seaview", Naming::Hotel}, kT0));
    const TvId tv = ok(log.sawTv(net, "10.0.0.5", {}, kT0));
    ok(log.endRun(ok(log.beginRun(tv, RunKind::Activate, kT0, "")), ending(Outcome::Done, kT0 + 1)));
    struct Case {
        SiteId site;
        const char* hotel;
        bool renamed;
    };
    for (const Case& c :
         {Case{net, "   ", false}, Case{typed, "Grand Hotel", false}, Case{hotel, "Grand Hotel", false},
          Case{other, "Seaview", false}, Case{net, "  Grand Hotel ", true}, Case{net, "Palace", false}})
        EXPECT_EQ(ok(log.nameAfterHotel(c.site, c.hotel)), c.renamed) << c.site << " " << c.hotel;
    std::map<SiteId, std::pair<std::string, Naming>> names;
    for (const auto& s : ok(log.sites())) names[s.id] = {s.name, s.naming};
    EXPECT_EQ(names[net], std::make_pair(std::string("Grand Hotel"), Naming::Hotel));
    EXPECT_EQ(names[typed], std::make_pair(std::string("Annex"), Naming::Typed));
    EXPECT_EQ(names[other], std::make_pair(std::string("network 10.0.1.0/24"), Naming::Network));
    EXPECT_EQ(names[hotel], std::make_pair(std::string("Seaview"), Naming::Hotel));
    // Its TVs and runs stay with it.
    auto tvs = ok(log.tvs(net));
    ASSERT_EQ(tvs.size(), 1u);
    EXPECT_EQ(tvs[0].state, TvState::Ready);
}

TEST(SiteRule, SerialsThatTellTvsApart) {
    struct Case {
        const char* serial;
        bool usable;
    } cases[] = {{"G070VM1234567", true},
                 {" G070VM1234567 ", true},
                 {"", false},
                 {"  ", false},
                 {"unknown", false},
                 {"UNKNOWN", false},
                 {"0123456789ABCDEF", false},
                 {"0123456789abcdef", false}};
    for (const auto& c : cases) EXPECT_EQ(usableSerial(c.serial), c.usable) << "'" << c.serial << "'";
}

// --- identity --------------------------------------------------------------------------------

TEST(SiteLog, ATvIsTheSameTvAcrossAddressesByItsSerial) {
    TempDir dir;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    const SiteId other = ok(log.site({"Other Hotel", Naming::Hotel}, kT0));

    // Day one.
    Facts a = serialOnly("SER-A");
    a.model = "AFTKA";
    a.room = "101";
    const TvId tvA = ok(log.sawTv(site, "10.0.0.10", a, kT0));
    const TvId tvB = ok(log.sawTv(site, "10.0.0.11", {}, kT0));  // no serial yet (not read over ADB)
    const RunId runA = ok(log.beginRun(tvA, RunKind::Activate, kT0 + 1, ""));
    ok(log.endRun(runA, ending(Outcome::Done, kT0 + 2, "", "", "2.4.1", "2.4.1", false)));

    // Day two: DHCP moved A; B is read with its serial; C appears where A was; A's serial at
    // another site is another TV.
    EXPECT_EQ(ok(log.sawTv(site, "10.0.0.20", serialOnly("SER-A"), kT0 + kDay)), tvA);
    EXPECT_EQ(ok(log.sawTv(site, "10.0.0.11", serialOnly("SER-B"), kT0 + kDay)), tvB);
    const TvId tvC = ok(log.sawTv(site, "10.0.0.10", serialOnly("SER-C"), kT0 + kDay));
    EXPECT_NE(tvC, tvA);
    EXPECT_NE(ok(log.sawTv(other, "10.0.0.20", serialOnly("SER-A"), kT0 + kDay)), tvA);
    // Seen again without a serial at its new address: still A, and A's facts stay.
    Facts room;
    room.room = "101b";
    EXPECT_EQ(ok(log.sawTv(site, "10.0.0.20", room, kT0 + kDay + 5)), tvA);

    auto tvs = ok(log.tvs(site));
    ASSERT_EQ(tvs.size(), 3u);
    const TvRecord* ra = byAddress(tvs, "10.0.0.20");
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra->id, tvA);
    EXPECT_EQ(ra->serial, "SER-A");
    EXPECT_EQ(ra->model, "AFTKA");  // unset facts keep what was known
    EXPECT_EQ(ra->room, "101b");    // set ones replace it
    EXPECT_EQ(ra->firstSeenMs, kT0);
    EXPECT_EQ(ra->lastSeenMs, kT0 + kDay + 5);
    EXPECT_EQ(ra->state, TvState::Ready);  // its runs stayed with it
    EXPECT_EQ(byAddress(tvs, "10.0.0.11")->serial, "SER-B");
    EXPECT_EQ(byAddress(tvs, "10.0.0.10")->id, tvC);
}

TEST(SiteLog, AnAddressOnlyRecordIsMergedIntoTheKnownTvThatTurnsUpThere) {
    TempDir dir;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    const TvId known = ok(log.sawTv(site, "10.0.0.10", serialOnly("SER-A"), kT0));
    // Next day something answers at .30 before it can be read; a run of it fails.
    const TvId sighting = ok(log.sawTv(site, "10.0.0.30", {}, kT0 + kDay));
    const RunId r = ok(log.beginRun(sighting, RunKind::Activate, kT0 + kDay, ""));
    ok(log.endRun(r, ending(Outcome::Failed, kT0 + kDay + 1, "UNAUTHORIZED", "", "", "", false)));
    // Then it is read: it is A, moved.
    EXPECT_EQ(ok(log.sawTv(site, "10.0.0.30", serialOnly("SER-A"), kT0 + kDay + 2)), known);

    auto tvs = ok(log.tvs(site));
    ASSERT_EQ(tvs.size(), 1u);
    EXPECT_EQ(tvs[0].id, known);
    EXPECT_EQ(tvs[0].address, "10.0.0.30");
    EXPECT_EQ(tvs[0].state, TvState::Failed);
    ASSERT_TRUE(tvs[0].lastRun);
    EXPECT_EQ(tvs[0].lastRun->code, "UNAUTHORIZED");
}

TEST(SiteLog, PlaceholderSerialsDoNotJoinTvs) {
    TempDir dir;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    const TvId a = ok(log.sawTv(site, "10.0.0.1", serialOnly("0123456789ABCDEF"), kT0));
    const TvId b = ok(log.sawTv(site, "10.0.0.2", serialOnly("0123456789ABCDEF"), kT0));
    EXPECT_NE(a, b);
    auto tvs = ok(log.tvs(site));
    ASSERT_EQ(tvs.size(), 2u);
    EXPECT_EQ(tvs[0].serial, "");
}

// --- the page's queries ----------------------------------------------------------------------

TEST(SiteLog, SummaryAndTvsTellEachTvsLastStateAndSetUpTimes) {
    TempDir dir;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    const SiteId empty = ok(log.site({"network 10.9.9.0/24", Naming::Network}, kT0 + 50));
    EXPECT_EQ(ok(log.site({"Grand Hotel", Naming::Typed}, kT0 + 60)), site);  // found, not made again

    auto tv = [&](const char* addr, const char* serial) {
        return ok(log.sawTv(site, addr, serialOnly(serial), kT0));
    };
    const TvId ready = tv("10.0.0.1", "S1"), failed = tv("10.0.0.2", "S2"), never = tv("10.0.0.3", "S3"),
               running = tv("10.0.0.4", "S4");
    // Ready: activated twice (set up on both), then read; the read does not hide the result.
    for (std::int64_t t : {kT0 + 100, kT0 + kDay}) {
        const RunId r = ok(log.beginRun(ready, RunKind::Activate, t, "2.3.0"));
        for (const char* s : {"connect", "download", "install", "install", "open", "done"})
            ok(log.reached(r, s));
        ok(log.endRun(r, ending(Outcome::Done, t + 10, "", "", "2.4.1", "2.4.1", true)));
    }
    const RunId read = ok(log.beginRun(ready, RunKind::Read, kT0 + kDay + 50, "2.4.1"));
    ok(log.endRun(read, ending(Outcome::Done, kT0 + kDay + 60, "", "", "2.4.1", "", false)));
    // Failed, with a hostile message, ill-formed and far too long.
    const std::string hostile = "'); DROP TABLE tv; --\xff" + std::string(5000, 'x');
    const RunId f = ok(log.beginRun(failed, RunKind::Activate, kT0 + 200, ""));
    ok(log.reached(f, "connect"));
    ok(log.endRun(f, ending(Outcome::Failed, kT0 + 210, "INSTALL_FAILED", hostile, "", "", false)));
    ok(log.beginRun(never, RunKind::Read, kT0 + 300, ""));  // a read only: never activated
    ok(log.beginRun(running, RunKind::Activate, kT0 + 400, ""));
    // A run ends once.
    EXPECT_TRUE(log.endRun(f, ending(Outcome::Done, kT0 + 500, "", "", "", "", false)).has_value());

    auto sites = ok(log.sites());
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].id, site);  // worked at last first
    EXPECT_EQ(sites[0].name, "Grand Hotel");
    EXPECT_EQ(sites[0].naming, Naming::Hotel);
    EXPECT_EQ(sites[0].tvs, 4);
    EXPECT_EQ(sites[0].ready, 1);
    EXPECT_EQ(sites[0].failed, 1);
    EXPECT_EQ(sites[0].running, 1);
    EXPECT_EQ(sites[0].neverActivated, 1);
    EXPECT_EQ(sites[0].interrupted, 0);
    EXPECT_EQ(sites[0].lastWorkMs, kT0 + kDay + 60);
    EXPECT_EQ(sites[1].id, empty);
    EXPECT_EQ(sites[1].tvs, 0);
    EXPECT_EQ(sites[1].lastWorkMs, std::nullopt);

    auto tvs = ok(log.tvs(site));
    ASSERT_EQ(tvs.size(), 4u);
    const TvRecord& r = *byAddress(tvs, "10.0.0.1");
    EXPECT_EQ(r.state, TvState::Ready);
    ASSERT_TRUE(r.lastRun && r.lastActivation);
    EXPECT_EQ(r.lastRun->kind, RunKind::Read);
    EXPECT_EQ(r.lastActivation->kind, RunKind::Activate);
    EXPECT_EQ(r.lastActivation->steps,
              (std::vector<std::string>{"connect", "download", "install", "open", "done"}));
    EXPECT_EQ(r.lastActivation->versionBefore, "2.3.0");
    EXPECT_EQ(r.lastActivation->versionAfter, "2.4.1");
    EXPECT_TRUE(r.lastActivation->offline);
    EXPECT_EQ(r.firstSetUpMs, kT0 + 110);
    EXPECT_EQ(r.lastSetUpMs, kT0 + kDay + 10);

    const TvRecord& fl = *byAddress(tvs, "10.0.0.2");
    EXPECT_EQ(fl.state, TvState::Failed);
    EXPECT_EQ(fl.lastRun->code, "INSTALL_FAILED");
    EXPECT_EQ(fl.lastRun->message, zs::cutUtf8(hostile, kMaxMessageBytes));
    EXPECT_EQ(fl.lastRun->message.substr(0, 21), "'); DROP TABLE tv; --");
    EXPECT_EQ(fl.lastRun->outcome, Outcome::Failed);
    EXPECT_EQ(fl.lastRun->endedMs, kT0 + 210);
    EXPECT_EQ(fl.firstSetUpMs, std::nullopt);

    EXPECT_EQ(byAddress(tvs, "10.0.0.3")->state, TvState::NeverActivated);
    EXPECT_EQ(byAddress(tvs, "10.0.0.4")->state, TvState::Running);
    EXPECT_EQ(byAddress(tvs, "10.0.0.4")->lastRun->endedMs, std::nullopt);
}

TEST(SiteLog, ForgettingASiteDeletesItsTvsAndRunsOnly) {
    TempDir dir;
    {
        Store log(dir.str());
        const SiteId gone = ok(log.site({"Old Hotel", Naming::Hotel}, kT0));
        const SiteId kept = ok(log.site({"New Hotel", Naming::Hotel}, kT0));
        for (SiteId s : {gone, kept})
            for (int i = 0; i < 3; ++i) {
                const TvId t =
                    ok(log.sawTv(s, "10.0.0." + std::to_string(i), serialOnly("S" + std::to_string(i)), kT0));
                ok(log.endRun(ok(log.beginRun(t, RunKind::Activate, kT0, "")),
                              ending(Outcome::Done, kT0 + 1)));
            }
        ok(log.forgetSite(gone));
        auto sites = ok(log.sites());
        ASSERT_EQ(sites.size(), 1u);
        EXPECT_EQ(sites[0].id, kept);
        EXPECT_EQ(sites[0].ready, 3);
        EXPECT_TRUE(ok(log.tvs(gone)).empty());
    }
    Raw raw(dir.path / kFileName);
    EXPECT_EQ(raw.one("SELECT count(*) FROM tv"), "3");
    EXPECT_EQ(raw.one("SELECT count(*) FROM run"), "3");
    EXPECT_EQ(raw.one("SELECT count(*) FROM site WHERE name = 'Old Hotel'"), "0");
}

TEST(SiteLog, ASiteRemembersItsNewestSearchesAcrossARestartAndForgetsThemWithIt) {
    TempDir dir;
    SiteId grand = 0, other = 0;
    {
        Store log(dir.str());
        grand = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
        other = ok(log.site({"Other Hotel", Naming::Hotel}, kT0));
        ok(log.searched(grand, "10.78.0.0/22", kT0));
        ok(log.searched(grand, "  10.79.1.20-30 ", kT0 + 1));  // kept as typed, blanks around dropped
        ok(log.searched(grand, "10.78.0.0/22", kT0 + 2));      // again: newest, once
        ok(log.searched(grand, "   ", kT0 + 3));               // nothing typed: nothing kept
        ok(log.searched(other, "192.168.5.0/24", kT0));
        EXPECT_EQ(ok(log.searches(grand)), (std::vector<std::string>{"10.78.0.0/22", "10.79.1.20-30"}));
        ok(log.checkpoint());
    }
    Store log(dir.str());
    EXPECT_EQ(ok(log.searches(grand)), (std::vector<std::string>{"10.78.0.0/22", "10.79.1.20-30"}));
    // Only the newest few of a site.
    for (int i = 0; i < 20; ++i)
        ok(log.searched(grand, "10.80." + std::to_string(i) + ".0/24", kT0 + 10 + i));
    const auto kept = ok(log.searches(grand));
    ASSERT_EQ(kept.size(), kKeptSearches);
    EXPECT_EQ(kept.front(), "10.80.19.0/24");
    // A search text is bounded like any other field.
    ok(log.searched(grand, std::string(5000, '1'), kT0 + 40));
    EXPECT_EQ(ok(log.searches(grand)).front().size(), kMaxSearchBytes);
    ok(log.forgetSite(grand));
    EXPECT_TRUE(ok(log.searches(grand)).empty());
    EXPECT_EQ(ok(log.searches(other)), (std::vector<std::string>{"192.168.5.0/24"}));
}

TEST(SiteLog, ManyWritersAtOnceLoseNothing) {
    TempDir dir;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    constexpr int kThreads = 16, kEach = 10;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string addr = "10.0." + std::to_string(t) + "." + std::to_string(i);
                const TvId tv = ok(log.sawTv(site, addr, serialOnly("S" + addr), kT0));
                const RunId r = ok(log.beginRun(tv, RunKind::Activate, kT0 + i, ""));
                for (const char* s : {"connect", "install", "done"}) ok(log.reached(r, s));
                ok(log.endRun(r, ending(i % 2 ? Outcome::Failed : Outcome::Done, kT0 + i + 1)));
            }
        });
    threads.clear();
    auto sites = ok(log.sites());
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].tvs, kThreads * kEach);
    EXPECT_EQ(sites[0].ready, kThreads * kEach / 2);
    EXPECT_EQ(sites[0].failed, kThreads * kEach / 2);
    EXPECT_TRUE(log.health().kept);
}

// --- the file --------------------------------------------------------------------------------

TEST(SiteLog, TheFileIsOwnerOnlyAndAnUnendedRunIsInterruptedOnReopen) {
    TempDir dir;
    const fs::path file = dir.path / kFileName;
    RunId ended = 0, open = 0;
    {
        Store log(dir.str());
        EXPECT_EQ(log.path(), file.string());
        const TvId tv = ok(log.sawTv(ok(log.site({"Grand Hotel", Naming::Hotel}, kT0)), "10.0.0.1", {}, kT0));
        ended = ok(log.beginRun(tv, RunKind::Activate, kT0, ""));
        ok(log.endRun(ended, ending(Outcome::Done, kT0 + 1)));
        open = ok(log.beginRun(tv, RunKind::Activate, kT0 + 2, ""));
        ok(log.reached(open, "install"));
        for (const char* f : {"site-log.db", "site-log.db-wal", "site-log.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat((dir.path / f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
    }
    Store log(dir.str());
    EXPECT_TRUE(log.health().kept);
    EXPECT_FALSE(log.takeMovedAside());
    auto tvs = ok(log.tvs(ok(log.sites())[0].id));
    ASSERT_EQ(tvs.size(), 1u);
    EXPECT_EQ(tvs[0].state, TvState::Interrupted);
    EXPECT_EQ(tvs[0].lastRun->id, open);
    EXPECT_EQ(tvs[0].lastRun->steps, std::vector<std::string>{"install"});
    EXPECT_EQ(tvs[0].lastRun->endedMs, std::nullopt);
    EXPECT_EQ(tvs[0].lastSetUpMs, kT0 + 1);
    // An interrupted run is not running: it cannot be ended any more.
    EXPECT_TRUE(log.endRun(open, ending(Outcome::Done, kT0 + 3)).has_value());
}

// The program ends without closing the store: a checkpoint leaves the file alone holding every
// change, so a copy of just that file (the backup beside the key) misses none.
TEST(SiteLog, ACheckpointLeavesEveryChangeInTheFileAlone) {
    TempDir dir, copy;
    Store log(dir.str());
    const SiteId site = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
    for (int i = 1; i <= 3; ++i) {
        const TvId tv = ok(log.sawTv(site, "10.0.0." + std::to_string(i), {}, kT0 + i));
        ok(log.endRun(ok(log.beginRun(tv, RunKind::Activate, kT0 + i, "")),
                      ending(Outcome::Done, kT0 + 10 + i)));
    }
    const fs::path alone = copy.path / kFileName;
    const auto runsInCopy = [&] {
        fs::copy_file(dir.path / kFileName, alone, fs::copy_options::overwrite_existing);
        Raw raw(alone, SQLITE_OPEN_READONLY);
        return raw.one("SELECT count(*) FROM run WHERE outcome = 'done'");
    };
    // Before it, the changes sit in the write-ahead log beside the file.
    EXPECT_NE(runsInCopy(), "3");
    ok(log.checkpoint());
    EXPECT_EQ(runsInCopy(), "3");
    EXPECT_EQ(fs::file_size(dir.path / "site-log.db-wal"), 0u);
    // The store goes on as before.
    ok(log.endRun(
        ok(log.beginRun(ok(log.sawTv(site, "10.0.0.4", {}, kT0 + 4)), RunKind::Activate, kT0 + 4, "")),
        ending(Outcome::Done, kT0 + 14)));
    EXPECT_EQ(ok(log.sites())[0].ready, 4);
}

// What may already be in the folder, and whether the store keeps it. With one schema version,
// the older files a log can be found as are the ones a first start leaves.
TEST(SiteLog, OpensEachVersionItKnowsAtTheCurrentOneWithItsRows) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        int rows;  // TVs found after opening
    } cases[] = {
        {"no file", [](const fs::path&) {}, 0},
        {"an empty file (a first start that ended at once)", [](const fs::path& p) { spill(p, ""); }, 0},
        {"a SQLite file without tables or mark",
         [](const fs::path& p) {
             Raw raw(p);
             raw.exec("PRAGMA user_version = 0; VACUUM");
         },
         0},
        {"a log of the current version with rows",
         [](const fs::path& p) {
             Store log(p.parent_path().string());
             const SiteId s = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
             ok(log.sawTv(s, "10.0.0.1", serialOnly("S1"), kT0));
             ok(log.sawTv(s, "10.0.0.2", serialOnly("S2"), kT0));
         },
         2},
        {"a log of the first version (before searches were remembered) with rows",
         [](const fs::path& p) {
             {
                 Store log(p.parent_path().string());
                 const SiteId s = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
                 ok(log.sawTv(s, "10.0.0.1", serialOnly("S1"), kT0));
                 ok(log.checkpoint());
             }
             Raw raw(p);
             raw.exec("DROP TABLE search; PRAGMA user_version = 1");
         },
         1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir.path / kFileName);
        Store log(dir.str());
        EXPECT_TRUE(log.health().kept) << c.what;
        EXPECT_FALSE(log.takeMovedAside()) << c.what;
        EXPECT_TRUE(damagedFiles(dir.path).empty()) << c.what;
        std::int64_t tvs = 0;
        for (const auto& s : ok(log.sites())) tvs += s.tvs;
        EXPECT_EQ(tvs, c.rows) << c.what;
        ok(log.sawTv(ok(log.site({"After", Naming::Typed}, kT0)), "10.0.0.9", {},
                     kT0));  // and it takes changes
        Raw raw(dir.path / kFileName, SQLITE_OPEN_READONLY);
        EXPECT_EQ(raw.one("PRAGMA user_version"), "2") << c.what;
        EXPECT_EQ(raw.one("PRAGMA application_id"), std::to_string(0x5A534C47)) << c.what;
        EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal") << c.what;
    }
}

// "YYYYMMDD-HHMMSS" in UTC, as the store names a damaged file.
static std::string stampAt(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

TEST(SiteLog, ADamagedOrForeignFileIsMovedAsideAndTheKeyBesideItUntouched) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"garbage bytes", [](const fs::path& p) { spill(p, std::string(10000, '\x5a') + "not a database"); }},
        {"a text file that begins like SQLite",
         [](const fs::path& p) { spill(p, "SQLite format 3 but no"); }},
        {"another program's database (its own application id)",
         [](const fs::path& p) {
             Raw raw(p);
             raw.exec(
                 "PRAGMA application_id = 1234; CREATE TABLE contacts (name TEXT); INSERT INTO contacts "
                 "VALUES ('x')");
         }},
        {"another program's database (no application id)",
         [](const fs::path& p) {
             Raw raw(p);
             raw.exec("CREATE TABLE tv (x); INSERT INTO tv VALUES (1)");
         }},
        {"a log of a newer version",
         [](const fs::path& p) {
             { Store log(p.parent_path().string()); }
             Raw raw(p);
             raw.exec("PRAGMA user_version = 99");
         }},
        {"a log with a damaged page",
         [](const fs::path& p) {
             {
                 Store log(p.parent_path().string());
                 const SiteId s = ok(log.site({"Grand Hotel", Naming::Hotel}, kT0));
                 for (int i = 0; i < 50; ++i) ok(log.sawTv(s, "10.0.0." + std::to_string(i), {}, kT0));
             }
             std::string bytes = slurp(p);
             ASSERT_GT(bytes.size(), 3 * 4096u);
             std::fill(bytes.begin() + 4096, bytes.begin() + 3 * 4096, '\xff');  // the tables' first pages
             spill(p, bytes);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.path / kFileName, key = dir.path / "adbkey";
        spill(key, "-----BEGIN RSA PRIVATE KEY-----\nthe key\n-----END RSA PRIVATE KEY-----\n");
        chmod(key.c_str(), 0600);
        c.make(file);
        const std::string before = slurp(file);
        // The name it would get is taken already (by an earlier damaged file): it is not overwritten.
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t <= now + 2; ++t)
            spill(dir.path / ("site-log.damaged-" + stampAt(t) + ".db"), "old");
        {
            Store log(dir.str());
            auto moved = log.takeMovedAside();
            ASSERT_TRUE(moved) << c.what;
            EXPECT_FALSE(moved->reason.empty()) << c.what;
            EXPECT_TRUE(
                std::regex_match(moved->movedTo, std::regex(R"(site-log\.damaged-\d{8}-\d{6}-2\.db)")))
                << c.what << ": " << moved->movedTo;
            EXPECT_FALSE(log.takeMovedAside()) << c.what << ": reported once";
            EXPECT_EQ(slurp(dir.path / moved->movedTo), before) << c.what;
            EXPECT_TRUE(log.health().kept) << c.what;
            EXPECT_TRUE(ok(log.sites()).empty()) << c.what;
            ok(log.sawTv(ok(log.site({"Grand Hotel", Naming::Hotel}, kT0)), "10.0.0.1", {}, kT0));
        }
        for (const auto& name : damagedFiles(dir.path)) {
            if (!name.ends_with("-2.db") && !name.ends_with("-2.db-wal") && !name.ends_with("-2.db-shm")) {
                EXPECT_EQ(slurp(dir.path / name), "old") << c.what << ": " << name;
            }
        }
        EXPECT_EQ(slurp(key), "-----BEGIN RSA PRIVATE KEY-----\nthe key\n-----END RSA PRIVATE KEY-----\n")
            << c.what;
        struct stat st {};
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        Store again(dir.str());  // the new log is good
        EXPECT_FALSE(again.takeMovedAside()) << c.what;
        EXPECT_EQ(ok(again.sites()).size(), 1u) << c.what;
    }
}

// --- the fallback to memory ------------------------------------------------------------------

TEST(SiteLog, AReadOnlyFolderKeepsTheLogInMemory) {
    // Without a log, and with one from an earlier day (its rows are shown, it is not changed).
    for (bool earlier : {false, true}) {
        TempDir dir;
        const fs::path file = dir.path / kFileName;
        if (earlier) {
            Store log(dir.str());
            const TvId tv =
                ok(log.sawTv(ok(log.site({"Grand Hotel", Naming::Hotel}, kT0)), "10.0.0.1", {}, kT0));
            ok(log.beginRun(tv, RunKind::Activate, kT0, ""));  // still running when that day ended
        }
        const std::string before = earlier ? slurp(file) : std::string();
        const std::string found = inChild([&]() -> std::string {
            if (auto e = makeReadOnly(dir.path); !e.empty()) return e;
            Store log(dir.str());
            if (log.health().kept) return "kept on a read-only folder";
            if (log.health().reason.empty()) return "no reason given";
            auto s = log.site({"Grand Hotel", Naming::Hotel}, kT0 + kDay);
            if (!s) return "site: " + s.error().text;
            auto tv = log.sawTv(*s, "10.0.0.2", serialOnly("S2"), kT0 + kDay);
            if (!tv) return "sawTv: " + tv.error().text;
            auto r = log.beginRun(*tv, RunKind::Activate, kT0 + kDay, "");
            if (!r) return "beginRun: " + r.error().text;
            if (auto e = log.endRun(*r, ending(Outcome::Done, kT0 + kDay + 1))) return "endRun: " + e->text;
            auto tvs = log.tvs(*s);
            if (!tvs) return "tvs: " + tvs.error().text;
            if (tvs->size() != (earlier ? 2u : 1u)) return "tvs: " + std::to_string(tvs->size());
            if (earlier && byAddress(*tvs, "10.0.0.1")->state != TvState::Interrupted)
                return "the earlier run is not interrupted";
            if (byAddress(*tvs, "10.0.0.2")->state != TvState::Ready) return "the new run is not ready";
            return {};
        });
        EXPECT_EQ(found, "") << (earlier ? "with a log" : "without a log");
        EXPECT_EQ(earlier ? slurp(file) : std::string(), before);
        EXPECT_EQ(fs::exists(file), earlier);
    }
}

TEST(SiteLog, AFullDiskMidRunCarriesTheLogIntoMemory) {
    TempDir dir;
    const std::string found = inChild([&]() -> std::string {
        Store log(dir.str());
        auto s = log.site({"Grand Hotel", Naming::Hotel}, kT0);
        auto tv = s ? log.sawTv(*s, "10.0.0.1", serialOnly("S1"), kT0) : zs::Result<TvId>(0);
        auto r = tv ? log.beginRun(*tv, RunKind::Activate, kT0, "2.3.0") : zs::Result<RunId>(0);
        if (!s || !tv || !r) return "the first changes failed";
        // From here no file of this process may grow: every write fails as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit before = lim;
        lim.rlim_cur = 0;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
        auto end = log.endRun(*r, ending(Outcome::Done, kT0 + 5, "", "", "2.4.1", "2.4.1", false));
        const Health h = log.health();
        auto tvs = log.tvs(*s);
        setrlimit(RLIMIT_FSIZE, &before);
        if (end) return "endRun failed: " + end->text;
        if (h.kept) return "still kept after a failed write";
        if (h.reason.empty()) return "no reason";
        if (!tvs || tvs->size() != 1) return "the rows before the failure are missing";
        if ((*tvs)[0].state != TvState::Ready || (*tvs)[0].lastRun->versionAfter != "2.4.1")
            return "the change was not made in memory";
        if ((*tvs)[0].lastRun->versionBefore != "2.3.0") return "the run's start was not carried over";
        if (!log.sawTv(*s, "10.0.0.2", {}, kT0 + 6)) return "no changes after the switch";
        if (log.tvs(*s)->size() != 2) return "the later change is missing";
        return {};
    });
    EXPECT_EQ(found, "");
    // The file still holds what was written before the disk filled, the run as interrupted.
    Store log(dir.str());
    EXPECT_TRUE(log.health().kept);
    auto sites = ok(log.sites());
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].tvs, 1);
    EXPECT_EQ(sites[0].interrupted, 1);
    Raw raw(dir.path / kFileName, SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

// --- SIGKILL ---------------------------------------------------------------------------------

TEST(SiteLog, AKilledProgramLeavesEveryEndedRunAndTheOthersInterrupted) {
    TempDir dir;
    constexpr int kTvs = 20, kEnded = 12;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        Store log(dir.str());
        auto site = log.site({"Grand Hotel", Naming::Hotel}, kT0);
        if (!site) _exit(2);
        std::vector<RunId> runs;
        for (int i = 0; i < kTvs; ++i) {
            auto tv =
                log.sawTv(*site, "10.0.0." + std::to_string(i), serialOnly("S" + std::to_string(i)), kT0);
            auto r = tv ? log.beginRun(*tv, RunKind::Activate, kT0 + i, "") : zs::Result<RunId>(0);
            if (!r) _exit(2);
            runs.push_back(*r);
        }
        for (int i = 0; i < kEnded; ++i)
            if (log.endRun(runs[i], ending(i % 3 ? Outcome::Done : Outcome::Failed, kT0 + 100 + i,
                                           i % 3 ? "" : "REFUSED")))
                _exit(3);
        (void)!write(ready[1], "x", 1);
        // The kill lands while the running ones keep changing (bounded: the parent kills long before).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
            (void)log.reached(runs[kEnded + n % (kTvs - kEnded)], "step" + std::to_string(n % 7));
            (void)log.sawTv(*site, "10.0.1." + std::to_string(n % 200), {}, kT0 + n);
        }
        _exit(4);
    }
    close(ready[1]);
    // Waits (bounded) for the child to have written its runs; it is writing more when killed.
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 30'000), 1) << "the child did not write its runs within 30 s";
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the child ended before the kill: " << st;

    Store log(dir.str());
    EXPECT_TRUE(log.health().kept);
    EXPECT_FALSE(log.takeMovedAside());
    auto sites = ok(log.sites());
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].ready, 8);
    EXPECT_EQ(sites[0].failed, 4);
    EXPECT_EQ(sites[0].interrupted, kTvs - kEnded);
    EXPECT_EQ(sites[0].running, 0);
    std::map<std::string, TvState> states;
    for (const auto& t : ok(log.tvs(sites[0].id)))
        if (t.serial.starts_with("S")) states[t.serial] = t.state;
    ASSERT_EQ(states.size(), static_cast<size_t>(kTvs));
    for (int i = 0; i < kTvs; ++i) {
        const TvState want = i >= kEnded ? TvState::Interrupted : i % 3 ? TvState::Ready : TvState::Failed;
        EXPECT_EQ(states["S" + std::to_string(i)], want) << i;
    }
    Raw raw(dir.path / kFileName);
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}
