// The site recorder: what the page's jobs and searches become in the site log, and which
// site each run belongs to when the technician moves on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "provisioning/device.hpp"
#include "provisioning/jobs.hpp"
#include "service/site_recorder.hpp"

namespace fs = std::filesystem;
using zs::provisioning::Job;
using zs::service::SiteRecorder;

namespace {

constexpr std::int64_t kT0 = 1'734'000'000'000;  // a day in December 2024, in ms

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zs-recorder.XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Job begun(const std::string& ip, std::int64_t started) {
    Job j;
    j.IP = ip;
    j.Step = "connect";
    j.Started = started;
    return j;
}

Job ended(Job j, std::int64_t at, const std::string& code = {}) {
    j.Done = true;
    j.Ended = at;
    j.Step = code.empty() ? "done" : "error";
    j.Code = code;
    j.Detail = code.empty() ? "" : "it failed";
    return j;
}

// Each site's name → {TVs, ready, failed, interrupted, running}, as "/api/sites" gives them.
using Counts = std::map<std::string, std::vector<int>>;
Counts counts(SiteRecorder& rec) {
    EXPECT_TRUE(rec.flush(std::chrono::seconds(10)));
    Counts out;
    const auto all = rec.sitesJSON();
    for (const auto& s : all["sites"])
        out[s["name"].get<std::string>()] = {s["tvs"].get<int>(), s["ready"].get<int>(),
                                             s["failed"].get<int>(), s["interrupted"].get<int>(),
                                             s["running"].get<int>()};
    return out;
}

}  // namespace

// A run under way when the technician starts a new site (or forgets the one worked at) is
// still ended at the site it began at; only later runs go to the new one.
TEST(SiteRecorder, ARunUnderWayEndsAtTheSiteItBeganAt) {
    TempDir dir;
    SiteRecorder rec(dir.path.string());
    rec.start();
    const Job a = begun("10.0.0.11", kT0), b = begun("10.0.0.12", kT0);
    rec.jobChanged(a);
    rec.jobChanged(b);
    EXPECT_EQ(counts(rec), (Counts{{"network 10.0.0.0/24", {2, 0, 0, 0, 2}}}));

    rec.newSite("Annex");
    rec.jobChanged(ended(a, kT0 + 1000));
    rec.jobChanged(ended(b, kT0 + 1000, "UNAUTHORIZED"));
    rec.jobChanged(begun("10.0.0.13", kT0 + 2000));
    rec.jobChanged(ended(begun("10.0.0.13", kT0 + 2000), kT0 + 3000));
    EXPECT_EQ(counts(rec), (Counts{{"network 10.0.0.0/24", {2, 1, 1, 0, 0}}, {"Annex", {1, 1, 0, 0, 0}}}));

    // Forgetting the site worked at while a run of it is under way: nothing of it comes back.
    const auto annex = rec.currentSite();
    ASSERT_NE(annex, 0);
    const Job c = begun("10.0.0.14", kT0 + 4000);
    rec.jobChanged(c);
    EXPECT_TRUE(rec.flush(std::chrono::seconds(10)));
    EXPECT_FALSE(rec.forget(annex).has_value());
    rec.jobChanged(ended(c, kT0 + 5000));
    EXPECT_EQ(counts(rec), (Counts{{"network 10.0.0.0/24", {2, 1, 1, 0, 0}}}));
}

// Work that began before a search named the hotel: the site named after the network takes the
// hotel's name, with the runs it holds.
TEST(SiteRecorder, TheNetworksSiteIsNamedAfterTheHotelOnceASearchFindsIt) {
    TempDir dir;
    SiteRecorder rec(dir.path.string());
    rec.start();
    rec.jobChanged(begun("10.0.0.11", kT0));
    rec.jobChanged(ended(begun("10.0.0.11", kT0), kT0 + 1000));
    EXPECT_EQ(counts(rec), (Counts{{"network 10.0.0.0/24", {1, 1, 0, 0, 0}}}));
    std::vector<zs::discovery::Found> found(2);
    found[0].IP = "10.0.0.11";
    found[1].IP = "10.0.0.12";
    for (auto& f : found) {
        f.ADB = true;
        f.Info = zs::discovery::readInfoDoc(
            R"({"app":"zandolin","mode":"hotel","hotel":"Hotel Aurora","room":"101"})");
    }
    rec.found(found);
    EXPECT_EQ(counts(rec), (Counts{{"Hotel Aurora", {2, 1, 0, 0, 0}}}));
}

// The hotel's DHCP gave a TV the address another TV had: the run that began there belongs, once
// the read tells the serial number, to the TV that was read, not to the one last seen there.
TEST(SiteRecorder, ARunOnAnAddressAnotherTvHadBeforeIsTheReadTvs) {
    TempDir dir;
    SiteRecorder rec(dir.path.string());
    rec.start();
    const auto read = [](const std::string& ip, const std::string& serial) {
        auto tv = std::make_shared<zs::provisioning::TV>();
        tv->IP = ip;
        tv->Serial = serial;
        tv->Installed = true;
        tv->VersionName = "3.0.0";
        tv->VersionCode = 300;
        return zs::provisioning::TVPtr(tv);
    };
    const auto activate = [&](const std::string& ip, const std::string& serial, std::int64_t at) {
        Job j = begun(ip, at);
        rec.jobChanged(j);
        j.TV = read(ip, serial);
        j.Step = "install";
        rec.jobChanged(j);
        rec.jobChanged(ended(j, at + 1000));
    };
    activate("10.0.0.11", "SER-A", kT0);
    activate("10.0.0.12", "SER-B", kT0);
    // Day two: B answers on A's old address, A is not seen.
    activate("10.0.0.11", "SER-B", kT0 + 86'400'000);
    EXPECT_TRUE(rec.flush(std::chrono::seconds(10)));
    auto site = rec.useSite(rec.currentSite());
    ASSERT_TRUE(site.has_value());
    std::map<std::string, std::pair<std::string, std::int64_t>> bySerial;  // serial → address, last start
    for (const auto& t : (*site)["tvs"])
        bySerial[t["serial"].get<std::string>()] = {t["ip"].get<std::string>(),
                                                    t["last"]["started"].get<std::int64_t>()};
    EXPECT_EQ(bySerial["SER-A"], std::make_pair(std::string("10.0.0.11"), kT0));
    EXPECT_EQ(bySerial["SER-B"], std::make_pair(std::string("10.0.0.11"), kT0 + 86'400'000));
    EXPECT_EQ(bySerial.size(), 2u);
}
