// The package kept on disk: what is written where and how, what a damaged copy does, and
// the package source keeping every verified download and preparing one on request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_feed.hpp"
#include "platform/platform.hpp"
#include "provisioning/package_store.hpp"

using namespace zs;
using namespace zs::provisioning;
namespace fs = std::filesystem;

namespace {

using zs::test::apkBytes;
using zs::test::sha256Hex;

Package packageOf(const std::string& bytes, std::int64_t code) {
    return Package{std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                   Latest{code, "2.4." + std::to_string(code), "https://feed.test/a.apk", sha256Hex(bytes)}};
}

std::string slurp(const fs::path& p) { return platform::readFile(p.string()).value_or(""); }

class Store : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("zs-store-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "Zandolin Setup";
        fs::remove_all(dir.parent_path());
    }
    void TearDown() override { fs::remove_all(dir.parent_path()); }

    fs::path apk() const { return dir / kStoredPackageFile; }
    fs::path json() const { return dir / kStoredDescriptorFile; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
};

}  // namespace

TEST_F(Store, KeepsOnePackageOwnerOnlyAndANewerOneReplacesIt) {
    PackageStore store(dir.string());
    EXPECT_FALSE(store.descriptor()) << "nothing kept yet";
    EXPECT_FALSE(store.load());

    const std::string a = apkBytes(70'000, 1);
    auto kept = store.keep(packageOf(a, 240), 1'765'700'000'000);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(slurp(apk()), a);
    for (const auto& f : {apk(), json()}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is made owner-only";
    auto desc = nlohmann::json::parse(slurp(json()));
    EXPECT_EQ(desc["versionCode"], 240);
    EXPECT_EQ(desc["versionName"], "2.4.240");
    EXPECT_EQ(desc["sha256"], sha256Hex(a));
    EXPECT_EQ(desc["size"], a.size());
    EXPECT_EQ(desc["fetched"], 1'765'700'000'000);
    EXPECT_EQ(storedJSON(*kept).dump(),
              R"({"versionName":"2.4.240","versionCode":240,"fetched":1765700000000})");

    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(std::string(loaded->bytes->begin(), loaded->bytes->end()), a);
    EXPECT_EQ(loaded->about.info.VersionCode, 240);
    EXPECT_EQ(loaded->about.Fetched, 1'765'700'000'000);

    // A newer package takes the place of the old one, and a temporary file that a write
    // cut short left behind goes with it.
    { std::ofstream(dir / (std::string(kStoredPackageFile) + ".tmp.99999")) << "half a package"; }
    const std::string b = apkBytes(50'000, 2);
    ASSERT_TRUE(store.keep(packageOf(b, 241), 1'765'800'000'000));
    EXPECT_EQ(names(), (std::vector<std::string>{kStoredPackageFile, kStoredDescriptorFile}));
    EXPECT_EQ(slurp(apk()), b);
    EXPECT_EQ(store.descriptor()->info.VersionCode, 241);
    EXPECT_EQ(std::string(store.load()->bytes->begin(), store.load()->bytes->end()), b);
    // The copy read back before is still whole in memory: it was never the file's.
    EXPECT_EQ(std::string(loaded->bytes->begin(), loaded->bytes->end()), a);

    // Another store on the same folder (the next start of the program) finds it.
    PackageStore again(dir.string());
    ASSERT_TRUE(again.descriptor());
    EXPECT_EQ(again.descriptor()->Fetched, 1'765'800'000'000);
}

TEST_F(Store, ADamagedCopyIsDeletedWithItsDescriptor) {
    const std::string a = apkBytes(40'000, 3);
    struct Case {
        const char* what;
        std::function<void(const fs::path& apk, const fs::path& json)> damage;
        bool filesGo;  // the package and its descriptor are deleted
    } cases[] = {
        {"one byte changed",
         [&](const fs::path& p, const fs::path&) {
             std::string s = a;
             s[20'000] = static_cast<char>(s[20'000] ^ 1);
             std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
         },
         true},
        {"cut short", [&](const fs::path& p, const fs::path&) { fs::resize_file(p, 39'999); }, true},
        {"one byte more", [&](const fs::path& p, const fs::path&) { std::ofstream(p, std::ios::app) << 'x'; },
         true},
        {"the package file gone", [](const fs::path& p, const fs::path&) { fs::remove(p); }, true},
        // A descriptor that cannot be read describes nothing: there is no package to delete.
        {"the descriptor not JSON",
         [](const fs::path&, const fs::path& j) { std::ofstream(j, std::ios::trunc) << "{\"versionCode\":"; },
         false},
        {"the descriptor without its digest",
         [](const fs::path&, const fs::path& j) {
             std::ofstream(j, std::ios::trunc)
                 << R"({"versionCode":1,"versionName":"x","url":"u","size":1,"fetched":1})";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackageStore store(dir.string());
        ASSERT_TRUE(store.keep(packageOf(a, 240), 1));
        c.damage(apk(), json());
        auto loaded = store.load();
        ASSERT_FALSE(loaded) << "a damaged copy is never handed out";
        EXPECT_FALSE(store.descriptor());
        if (c.filesGo) {
            EXPECT_NE(loaded.error().text.find("kept package"), std::string::npos) << loaded.error().text;
            EXPECT_FALSE(fs::exists(apk()));
            EXPECT_FALSE(fs::exists(json()));
        }
        // Keeping the package again brings back a whole copy.
        ASSERT_TRUE(store.keep(packageOf(a, 240), 2));
        auto back = store.load();
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(back->bytes->size(), a.size());
        fs::remove_all(dir);
    }
}

TEST_F(Store, TheSamePackageAgainRewritesOnlyItsTimeUnlessTheFileChanged) {
    PackageStore store(dir.string());
    const std::string a = apkBytes(30'000, 4);
    ASSERT_TRUE(store.keep(packageOf(a, 240), 1000));
    struct stat before {};
    ASSERT_EQ(::stat(apk().c_str(), &before), 0);
    ASSERT_TRUE(store.keep(packageOf(a, 240), 2000));
    struct stat after {};
    ASSERT_EQ(::stat(apk().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the package file was not written again";
    EXPECT_EQ(store.descriptor()->Fetched, 2000);

    // A file damaged on disk is written anew when the same package is kept again.
    fs::resize_file(apk(), 10);
    ASSERT_TRUE(store.keep(packageOf(a, 240), 3000));
    EXPECT_EQ(slurp(apk()), a);
    EXPECT_TRUE(store.load());
}

TEST_F(Store, ManyReadersAtOnceShareOneCopyAndNeverMeetAHalfReplacedPackage) {
    PackageStore store(dir.string());
    const std::string a = apkBytes(200'000, 5), b = apkBytes(150'000, 6);
    const Package pa = packageOf(a, 240), pb = packageOf(b, 241);
    ASSERT_TRUE(store.keep(pa, 1));

    // Readers while the package is replaced back and forth: each answer is a whole
    // package matching the descriptor it came with, or none while the descriptor is
    // away; never a copy found damaged (which would delete it).
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, damaged{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto got = store.load();
                if (got) {
                    const bool isA = got->about.info.VersionCode == 240;
                    const std::string& want = isA ? a : b;
                    if (std::string(got->bytes->begin(), got->bytes->end()) == want)
                        ++whole;
                    else
                        ++damaged;
                } else if (got.error().text != "no package kept") {
                    ++damaged;
                }
            }
        });
    for (int round = 0; round < 40; ++round) ASSERT_TRUE(store.keep(round % 2 ? pa : pb, round));
    // The readers go on until they have seen whole packages, for at most 20 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (whole < 20 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(damaged, 0);
    EXPECT_GE(whole, 20);
    EXPECT_TRUE(fs::exists(apk()));

    // Copies read while one is still held are that one: the memory of one package.
    auto first = store.load();
    ASSERT_TRUE(first);
    std::vector<Bytes> held;
    std::vector<std::thread> many;
    std::mutex m;
    for (int i = 0; i < 8; ++i)
        many.emplace_back([&] {
            auto got = store.load();
            std::lock_guard lk(m);
            if (got) held.push_back(got->bytes);
        });
    for (auto& t : many) t.join();
    ASSERT_EQ(held.size(), 8u);
    for (const auto& h : held) EXPECT_EQ(h.get(), first->bytes.get());
}

TEST_F(Store, AFolderThatCannotBeWrittenKeepsNothingAndSaysSo) {
    fs::create_directories(dir.parent_path());
    { std::ofstream(dir) << "a file where the folder should be"; }
    PackageStore store(dir.string());
    auto kept = store.keep(packageOf(apkBytes(1000, 7), 1), 1);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, ErrorKind::Io);
    EXPECT_FALSE(store.descriptor());
    PackageStore none("");
    EXPECT_FALSE(none.keep(packageOf("x", 1), 1));
    EXPECT_FALSE(none.descriptor());
}

TEST_F(Store, TheSourceKeepsEveryVerifiedDownloadAndPreparesOnRequest) {
    zs::test::Release rel;
    zs::test::FakeFeed* self = nullptr;
    zs::test::FakeFeed feed(rel.handler(self));
    self = &feed;
    PackageStore store(dir.string());
    PackageSource source(feed.config(), &store);

    // A download that fails its check is not kept.
    rel.digest = std::string(64, '0');
    auto l = source.latest({}, kOwnRead);
    ASSERT_TRUE(l);
    EXPECT_FALSE(source.latestAPK(*l, {}, {}));
    EXPECT_FALSE(source.stored());

    // A verified one is, by the time the fetch hands it over.
    rel.digest.clear();
    l = source.latest({}, kOwnRead);
    auto p = source.latestAPK(*l, {}, {});
    ASSERT_TRUE(p) << p.error().text;
    auto kept = source.stored();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->info.VersionCode, 300);
    EXPECT_EQ(slurp(apk()), rel.apk);
    const std::int64_t firstFetch = kept->Fetched;
    EXPECT_GT(firstFetch, 0);

    // Prepare: a newer build is fetched and replaces it.
    rel.code = 301;
    rel.apk = apkBytes(120'000, 301);
    auto prepared = source.prepare({});
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_EQ(prepared->info.VersionCode, 301);
    EXPECT_EQ(slurp(apk()), rel.apk);
    EXPECT_EQ(source.stored()->info.VersionCode, 301);

    // The kept package deleted behind the program's back: prepare keeps it again from the
    // package in memory, without another download.
    fs::remove(apk());
    fs::remove(json());
    const int downloads = feed.count("/apk");
    prepared = source.prepare({});
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_EQ(feed.count("/apk"), downloads);
    EXPECT_EQ(slurp(apk()), rel.apk);

    // The feed down: prepare says why, and what is kept stays.
    feed.setHandler([](const std::string&) { return zs::test::reply(503, "down"); });
    prepared = source.prepare({});
    ASSERT_FALSE(prepared);
    auto still = source.storedAPK();
    ASSERT_TRUE(still) << still.error().text;
    EXPECT_EQ(still->about.info.VersionCode, 301);
}
