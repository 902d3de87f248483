// Job registry: the mutations, the one-step busy test, copies, the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "provisioning/activate.hpp"
#include "provisioning/jobs.hpp"
#include "service/reply.hpp"

using namespace zs;
using namespace zs::provisioning;

namespace {

// Searches the copies that jobs() hands out, so what it returns is a snapshot and later mutations
// do not show in it. An address without a job is a non-fatal failure: the caller goes on with an
// empty Job, and its own checks then fail as well.
Job jobOf(Registry& r, const std::string& ip) {
    for (auto& j : r.jobs())
        if (j.IP == ip) return j;
    ADD_FAILURE() << "no job for " << ip;
    return {};
}

// Takes the same two steps for every expected string here: jobJSON picks the members and their
// order, encodeJSON turns them into text. The encoder ends the text with a newline, so exact
// expectations must end in \n.
std::string encoded(const Job& j) { return service::encodeJSON(jobJSON(j)); }

// Each call makes a new object. Comparing two TVPtr values compares addresses, not contents, so a
// test can tell which TV a job holds even when two have the same fields.
TVPtr someTV(const std::string& ip, const std::string& model = "AFTMM") {
    TV tv;
    tv.IP = ip;
    tv.Model = model;
    tv.SDK = 30;
    tv.Installed = true;
    tv.VersionCode = 7;
    return std::make_shared<const TV>(tv);
}

}  // namespace

TEST(ProvJobs, FirstMutationCreatesAnEmptyJobForTheAddress) {
    Registry r;
    Job seen;
    // This mutation only copies the job out. The checks below therefore see what setJob hands to
    // the first mutation for an address, before any step has been set.
    r.setJob("10.0.0.5", [&](Job& j) { seen = j; });
    EXPECT_EQ(seen.IP, "10.0.0.5");
    EXPECT_EQ(seen.Step, "");
    EXPECT_EQ(seen.Progress, 0);
    EXPECT_FALSE(seen.TV);
    EXPECT_FALSE(seen.Done);
    EXPECT_EQ(r.jobs().size(), 1u);
    EXPECT_TRUE(r.anyRunning());  // created, not yet ended
}

TEST(ProvJobs, ResetGivesExactlyTheFourAlwaysWrittenKeys) {
    Registry r;
    // The done and the failure first fill the TV, the updated flag and the error members, so the
    // reset has something to clear. Without them the short JSON below would prove nothing.
    r.setJob("10.0.0.5", jobDone(someTV("10.0.0.5"), true));
    r.setJob("10.0.0.5", jobFail(Error("boom")));
    r.setJob("10.0.0.5", jobReset());
    // The start time comes after them (see ReadsKeepTheLastActivation).
    Job reset = jobOf(r, "10.0.0.5");
    EXPECT_GT(reset.Started, 0);
    // The start time depends on the clock and cannot stand in an exact string. At zero the member
    // is left out of the JSON altogether, which leaves the four keys to compare.
    reset.Started = 0;
    EXPECT_EQ(encoded(reset), "{\"ip\":\"10.0.0.5\",\"step\":\"connect\",\"progress\":0,\"done\":false}\n");
}

TEST(ProvJobs, EachMutationSetsOnlyItsFields) {
    struct Case {
        const char* name;
        Mutation m;
        std::string step;
        double progress;  // expected afterwards, starting from 0.5
        bool done;
    };
    auto tv = someTV("10.0.0.9");
    std::vector<Case> cases = {
        {"prompt", jobPrompt(), "prompt", 0.5, false},
        {"attach", jobAttach(tv), "connect", 0.5, false},
        {"info", jobInfo(), "info", 0.5, true},
        {"fail", jobFail(Error("download: checksum mismatch")), "error", 0.5, true},
        {"download", jobDownload(), "download", 0, false},
        {"install", jobInstall(), "install", 0, false},
        {"progress", jobProgress(0.75), "start", 0.75, false},
        {"permission", jobPermission(), "permission", 0, false},
        {"open", jobOpen(), "open", 0.5, false},
        {"done", jobDone(tv, true), "done", 0.5, true},
    };
    auto oldTV = someTV("10.0.0.9", "old");
    for (auto& c : cases) {
        // The job begins with values that no mutation in the table would set by itself, so an
        // untouched field is told from one that was written. jobProgress(0.75) must leave "start"
        // in place, jobDownload must bring 0.5 down to 0, and jobOpen must change the step and
        // keep 0.5.
        Job j;
        j.IP = "10.0.0.9";
        j.Step = "start";
        j.Progress = 0.5;
        j.TV = oldTV;
        c.m(j);
        EXPECT_EQ(j.Step, c.step) << c.name;
        EXPECT_EQ(j.Progress, c.progress) << c.name;
        EXPECT_EQ(j.Done, c.done) << c.name;
        EXPECT_EQ(j.IP, "10.0.0.9") << c.name;
        // Only these two mutations are given a TV. The pointer comparison shows that they store
        // the very object passed in and that the others leave the earlier one attached.
        bool newTV = std::string(c.name) == "attach" || std::string(c.name) == "done";
        EXPECT_EQ(j.TV, newTV ? tv : oldTV) << c.name << ": a failure keeps the TV it had";
        EXPECT_EQ(j.Updated, std::string(c.name) == "done") << c.name;
        EXPECT_EQ(j.Error, std::string(c.name) == "fail" ? "download: checksum mismatch" : "") << c.name;
    }
}

TEST(ProvJobs, JobErrorRecognisesTheTwoConnectionFailuresByKind) {
    struct Case {
        Error err;
        std::string want;
    } cases[] = {
        {Error(ErrorKind::Refused, "REFUSED"), "REFUSED"},
        {Error(ErrorKind::Refused, "dial tcp: connection refused"), "REFUSED"},
        {Error(ErrorKind::Unauthorized, "UNAUTHORIZED"), "UNAUTHORIZED"},
        {Error(ErrorKind::Other, "REFUSED lookalike"), "REFUSED lookalike"},
        {Error(ErrorKind::Timeout, "adb: read timed out"), "adb: read timed out"},
        {Error("NO_INTERNET: Could not resolve host"), "NO_INTERNET: Could not resolve host"},
    };
    // The kind alone decides. A Refused error gives the bare "REFUSED" even when its message is a
    // dialling text, while "REFUSED lookalike" of kind Other passes through unchanged.
    for (auto& c : cases) EXPECT_EQ(jobError(c.err).text, c.want) << c.err.text;
    Job j;
    // A mutation is a plain callable on a Job, so it can be applied without a registry. That keeps
    // this check to the mapping alone.
    jobFail(Error(ErrorKind::Unauthorized, "whatever"))(j);
    EXPECT_EQ(j.Error, "UNAUTHORIZED");
}

TEST(ProvJobs, ClaimIsTheBusyTestAndTheResetInOneStep) {
    Registry r;
    EXPECT_EQ(r.claim("10.0.0.1"), Claim::Claimed);
    EXPECT_EQ(jobOf(r, "10.0.0.1").Step, "connect");
    EXPECT_EQ(r.claim("10.0.0.1"), Claim::Busy) << "running job must not be claimed twice";
    // The attach, the failure and the hand-set flag leave a TV, an error text and Updated behind.
    // jobFail does not touch Updated, hence the extra mutation; the next claim has to clear all
    // three.
    r.setJob("10.0.0.1", jobAttach(someTV("10.0.0.1")));
    r.setJob("10.0.0.1", jobFail(Error("boom")));
    r.setJob("10.0.0.1", [](Job& j) { j.Updated = true; });
    ASSERT_EQ(r.claim("10.0.0.1"), Claim::Claimed) << "an ended job starts again";
    Job j = jobOf(r, "10.0.0.1");
    EXPECT_FALSE(j.TV);
    EXPECT_EQ(j.Error, "");
    EXPECT_FALSE(j.Updated);
    EXPECT_FALSE(j.Done);

    // Many quick starts for one TV: exactly one wins.
    Registry race;
    std::atomic<int> won{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
        ts.emplace_back([&] {
            // No thread ends the job, so after the first successful claim all the others must find
            // it running. If the busy test and the reset were separate steps, two threads could
            // both see a free address and won would pass 1.
            if (race.claim("10.0.0.2") == Claim::Claimed) ++won;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
}

TEST(ProvJobs, RestartedJobsKeepTheirPlaceAndAnyRunningFollowsDone) {
    Registry r;
    EXPECT_TRUE(r.jobs().empty());
    EXPECT_FALSE(r.anyRunning());
    for (int round = 0; round < 3; ++round)
        for (int i = 1; i <= 4; ++i) {
            std::string ip = "10.0.0." + std::to_string(i);
            ASSERT_EQ(r.claim(ip), Claim::Claimed);
            EXPECT_TRUE(r.anyRunning());
            // Odd addresses end by jobInfo and even ones by jobFail, so both ways of ending must
            // allow the claim of the next round. Twelve claims over four addresses must leave four
            // jobs, since a restart reuses the entry.
            r.setJob(ip, i % 2 ? jobInfo() : jobFail(Error("x")));
        }
    EXPECT_EQ(r.jobs().size(), 4u);
    EXPECT_FALSE(r.anyRunning());
    // A reset applied through setJob counts as a start too: the job is no longer done, so
    // anyRunning turns true again without a claim.
    r.setJob("10.0.0.3", jobReset());
    EXPECT_TRUE(r.anyRunning());
}

namespace {

// The addresses are sorted so that the comparisons say which jobs are kept and do not depend on
// the order in which the registry lists them.
std::vector<std::string> ipsOf(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& j : r.jobs()) out.push_back(j.IP);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ProvJobs, AFullRegistryMakesRoomWithTheJobThatEndedFirstAndNeverWithARunningOne) {
    Registry r(4);
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        ASSERT_EQ(r.claim(ip), Claim::Claimed);
    const std::vector<std::string> four = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};

    // Every kept job runs: a new TV gets nothing, by a claim or by a mutation.
    EXPECT_EQ(r.claim("10.0.0.5"), Claim::Full);
    bool applied = false;
    // With no room, setJob drops the mutation without calling it and without reporting anything.
    // The flag is the only way to see this from outside.
    r.setJob("10.0.0.5", [&](Job&) { applied = true; });
    EXPECT_FALSE(applied);
    EXPECT_EQ(ipsOf(r), four);
    EXPECT_EQ(r.claim("10.0.0.2"), Claim::Busy) << "a TV that has a job is busy, not refused";

    // .3 ends before .1: the next new TV takes .3's place, the one after it .1's.
    r.setJob("10.0.0.3", jobFail(Error("x")));
    // The order of these two ends matters, not the order of the addresses or of the claims: .3
    // ended first, so it goes first although .1 was claimed earlier.
    r.setJob("10.0.0.1", jobInfo());
    ASSERT_EQ(r.claim("10.0.0.5"), Claim::Claimed);
    EXPECT_EQ(ipsOf(r), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5"}));
    // jobInfo both creates .6, in the place of .1, and ends it at once. That makes .6 the only
    // ended job, so the next claim must take its place while .2, .4 and .5 run on.
    r.setJob("10.0.0.6", jobInfo());  // a mutation makes room the same way
    EXPECT_EQ(ipsOf(r), (std::vector<std::string>{"10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));

    EXPECT_EQ(r.claim("10.0.0.7"), Claim::Claimed) << ".6 ended";
    EXPECT_EQ(ipsOf(r), (std::vector<std::string>{"10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.7"}));

    // A job that ends, starts again and ends again counts from its last end: .2 ended
    // before .4 the first time, but .4 goes first.
    r.setJob("10.0.0.2", jobFail(Error("x")));
    r.setJob("10.0.0.4", jobFail(Error("x")));
    // Starting .2 again takes it out of the ended jobs, and its second end puts it behind .4. The
    // claim of .8 therefore removes .4, and the claim of .9 then removes .2, after which all four
    // jobs run.
    ASSERT_EQ(r.claim("10.0.0.2"), Claim::Claimed);
    r.setJob("10.0.0.2", jobDone(nullptr, false));
    EXPECT_EQ(r.claim("10.0.0.8"), Claim::Claimed);
    EXPECT_EQ(ipsOf(r), (std::vector<std::string>{"10.0.0.2", "10.0.0.5", "10.0.0.7", "10.0.0.8"}));
    EXPECT_EQ(r.claim("10.0.0.9"), Claim::Claimed);
    EXPECT_EQ(ipsOf(r), (std::vector<std::string>{"10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.0.9"}));
    EXPECT_EQ(r.claim("10.0.1.0"), Claim::Full) << "the rest run";
    EXPECT_TRUE(r.anyRunning());
}

TEST(ProvJobs, ManyStartsKeepTheRegistryAtItsCap) {
    // What a local program can do: start new addresses without end. The registry stays
    // at kMaxJobs; jobs that run stay, of the ended ones the latest stay.
    Registry r;
    auto ipOf = [](int i) {
        return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255);
    };
    const int kRunning = 10, kStarts = 5000;
    for (int i = 0; i < kRunning; ++i) ASSERT_EQ(r.claim("10.200.0." + std::to_string(i)), Claim::Claimed);
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_EQ(r.claim(ipOf(i)), Claim::Claimed) << i;
        // Each start ends before the next one comes. Once the registry is full, the next claim
        // needs an ended job to replace; if these ran on, it would answer Full.
        r.setJob(ipOf(i), jobFail(Error(ErrorKind::Refused, "REFUSED")));
        ASSERT_LE(r.jobs().size(), kMaxJobs);
    }
    std::set<std::string> kept;
    for (const auto& j : r.jobs()) kept.insert(j.IP);
    EXPECT_EQ(kept.size(), kMaxJobs);
    for (int i = 0; i < kRunning; ++i) EXPECT_TRUE(kept.contains("10.200.0." + std::to_string(i)));
    // The running jobs hold kRunning places for good, so kMaxJobs - kRunning places are left for
    // the latest ended starts. With a cap of 100, for example, 90 would be left and the first
    // start kept would be 5000 - 100 + 10 = 4910.
    const int firstKept = kStarts - static_cast<int>(kMaxJobs) + kRunning;
    for (int i = 0; i < kStarts; ++i) ASSERT_EQ(kept.contains(ipOf(i)), i >= firstKept) << ipOf(i);
    EXPECT_TRUE(r.anyRunning());
}

TEST(ProvJobs, CopiesStayConsistentWhileJobsChange) {
    // A writer moves one job through matched pairs of fields; every copy must show a pair.
    Registry r;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // Odd rounds pair "download" with 0.25, even rounds "permission" with 0.5. Both step
            // mutations also set the progress to 0, so 0 is a valid value between the two calls.
            // "download" with 0.5 would mean that a copy caught a mutation half applied.
            r.setJob("10.0.0.7", i % 2 ? jobDownload() : jobPermission());
            r.setJob("10.0.0.7", jobProgress(i % 2 ? 0.25 : 0.5));
        }
    });
    // The first reads may come before the writer has created the job. The list is then empty and
    // the inner loop checks nothing, which is fine here.
    for (int i = 0; i < 2000; ++i)
        for (const Job& j : r.jobs()) {
            ASSERT_TRUE(j.Step == "download" || j.Step == "permission");
            ASSERT_TRUE(j.Progress == 0 || j.Progress == (j.Step == "download" ? 0.25 : 0.5))
                << j.Step << j.Progress;
        }
    // The flag has to be set before the join: the writer's loop has no other end, and the join
    // would wait for ever.
    stop = true;
    writer.join();
}

TEST(ProvJobs, FullRecordJSONKeepsFieldOrderAndRepairsTVText) {
    TV tv;
    tv.IP = "10.0.0.8";
    tv.Model = "AFT\xff<x>";  // not UTF-8, and HTML-special
    tv.Maker = "Amazon";
    tv.Name = "Room \xe2\x80\xa8 12";
    tv.SDK = 28;
    tv.Installed = true;
    tv.VersionCode = 690;
    tv.VersionName = "0.6.90";
    tv.Overlay = true;
    Job j;
    j.IP = "10.0.0.8";
    jobDone(std::make_shared<const TV>(tv), true)(j);
    // Applied after the done on purpose: it changes the progress alone, so the record shows 0.5
    // together with the step "done".
    jobProgress(0.5)(j);
    EXPECT_EQ(
        encoded(j),
        "{\"ip\":\"10.0.0.8\",\"step\":\"done\",\"progress\":0.5,\"tv\":{\"ip\":\"10.0.0.8\","
        "\"model\":\"AFT\xef\xbf\xbd\\u003cx\\u003e\",\"maker\":\"Amazon\",\"name\":\"Room \\u2028 12\","
        "\"sdk\":28,\"installed\":true,\"versionCode\":690,\"versionName\":\"0.6.90\",\"overlay\":true},"
        "\"updated\":true,\"done\":true}\n");
    Job failed;
    failed.IP = "10.0.0.8";
    // C3 opens a two-byte letter, but 28 is an ordinary "(" and cannot continue it. Only C3 is
    // replaced and the bracket survives. The repair must show in both the error and the detail, as
    // both carry the message.
    jobFail(Error(ErrorKind::InstallFailed, "Failure [INSTALL_FAILED_\xc3\x28]"))(failed);
    EXPECT_EQ(
        encoded(failed),
        "{\"ip\":\"10.0.0.8\",\"step\":\"error\",\"progress\":0,\"error\":\"INSTALL_FAILED: Failure "
        "[INSTALL_FAILED_\xef\xbf\xbd(]\",\"done\":true,\"code\":\"INSTALL_FAILED\",\"detail\":\"Failure "
        "[INSTALL_FAILED_\xef\xbf\xbd(]\"}\n");
}

TEST(ProvJobs, AFailedJobCarriesItsCodeAndMessageAfterTheOtherMembers) {
    // The bare code and the message, made by the one function that makes the error text.
    struct Case {
        Error err;
        std::string error, code, detail;
    } cases[] = {
        {Error(ErrorKind::Refused, "dial tcp: connection refused"), "REFUSED", "REFUSED", ""},
        {Error(ErrorKind::Unauthorized, "declined"), "UNAUTHORIZED", "UNAUTHORIZED", ""},
        {Error(ErrorKind::AndroidTooOld, ""), "ANDROID_TOO_OLD", "ANDROID_TOO_OLD", ""},
        {Error(ErrorKind::NoInternet, "Could not resolve host: feed"),
         "NO_INTERNET: Could not resolve host: feed", "NO_INTERNET", "Could not resolve host: feed"},
        {Error(ErrorKind::InstallFailed, "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: a: b]"),
         "INSTALL_FAILED: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: a: b]", "INSTALL_FAILED",
         "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: a: b]"},
        {Error(ErrorKind::InstallFailed, ""), "INSTALL_FAILED: ", "INSTALL_FAILED", ""},
        // Without a code of its own the message is the whole text, whatever it looks like.
        {Error("download: checksum mismatch"), "download: checksum mismatch", "",
         "download: checksum mismatch"},
        {Error(ErrorKind::Timeout, "REFUSED: lookalike"), "REFUSED: lookalike", "", "REFUSED: lookalike"},
        {Error(ErrorKind::Other, ""), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        JobError e = jobError(c.err);
        EXPECT_EQ(e.text, c.error);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.detail, c.detail);
        Job j;
        j.IP = "10.0.0.3";
        jobFail(c.err)(j);
        EXPECT_EQ(j.Error, c.error);
        EXPECT_EQ(j.Code, c.code);
        EXPECT_EQ(j.Detail, c.detail);
        // The ordered type keeps members in the order of insertion, where the plain JSON type
        // would sort them by name. Comparing the encoded texts therefore checks the order of the
        // members as well as their values.
        nlohmann::ordered_json want;
        want["ip"] = "10.0.0.3";
        want["step"] = "error";
        // An integer here, while the job's progress is a double. Both must encode as 0, so a
        // record that printed 0.0 would fail.
        want["progress"] = 0;
        if (!c.error.empty()) want["error"] = c.error;
        want["done"] = true;
        // The error text decides whether code and detail appear, not whether they are filled. A
        // Timeout error is written with an empty "code", while an Other error without a message
        // yields none of the three, only the step and done.
        if (!c.error.empty()) {
            want["code"] = c.code;
            want["detail"] = c.detail;
        }
        EXPECT_EQ(encoded(j), service::encodeJSON(want));
    }
    // A job that did not fail has neither, and a new start drops them.
    Registry r;
    // NoInternet with a message fills both the code and the detail, so the claim that follows has
    // both to clear.
    r.setJob("10.0.0.4", jobFail(Error(ErrorKind::NoInternet, "down")));
    ASSERT_EQ(r.claim("10.0.0.4"), Claim::Claimed);
    Job again = jobOf(r, "10.0.0.4");
    EXPECT_EQ(again.Code, "");
    EXPECT_EQ(again.Detail, "");
    again.Started = 0;
    EXPECT_EQ(encoded(again), "{\"ip\":\"10.0.0.4\",\"step\":\"connect\",\"progress\":0,\"done\":false}\n");
}

TEST(ProvJobs, EveryMutationSetsAListedStepAndEveryListedStepHasOne) {
    std::vector<Mutation> all = {jobReset(),
                                 jobPrompt(),
                                 jobAttach(someTV("10.0.0.1")),
                                 jobInfo(),
                                 jobFail(Error("x")),
                                 jobDownload(),
                                 jobInstall(),
                                 jobProgress(0.5),
                                 jobPermission(),
                                 jobOpen(),
                                 jobDone(someTV("10.0.0.1"), false)};
    std::set<std::string> seen;
    for (const auto& m : all) {
        Job j;
        // jobProgress leaves the step as it finds it. Starting from a listed step keeps the empty
        // default out of the set, where it would count as an unlisted one.
        j.Step = "connect";
        m(j);
        seen.insert(j.Step);
    }
    std::set<std::string> listed(kJobSteps.begin(), kJobSteps.end());
    // Equality of the sets checks both directions: a step that is set but not listed fails, and so
    // does a listed step that nothing in the vector sets. A mutation is covered only if it is in
    // that vector.
    EXPECT_EQ(seen, listed);
    EXPECT_EQ(listed.size(), kJobSteps.size()) << "a step listed twice";
}

TEST(ProvJobs, ErrorTextsAreCutAtACharacterBoundary) {
    const std::string big(1 << 20, 'x');
    std::string umlauts;
    for (int i = 0; i < 400; ++i) umlauts += "\xC3\xBC";
    // The limit covers the whole text, so the code and ": " take their share of it: 13 bytes for
    // NO_INTERNET, 16 for INSTALL_FAILED. With the extra "x", 17 of the 512 bytes are used and 495
    // remain. That would split a letter, so 494 bytes are taken, 247 letters, and the text ends at
    // 511.
    struct Case {
        const char* what;
        Error err;
        std::string want;
    } cases[] = {
        {"a short text is kept whole", Error(ErrorKind::NoInternet, "timeout"), "NO_INTERNET: timeout"},
        {"a feed message quoting 1 MiB", Error(ErrorKind::NoInternet, big),
         "NO_INTERNET: " + big.substr(0, kMaxJobErrorBytes - 13)},
        // "INSTALL_FAILED: " is 16 bytes, so the cut at 512 falls between two-byte letters.
        {"an installer report of two-byte letters", Error(ErrorKind::InstallFailed, umlauts),
         "INSTALL_FAILED: " + umlauts.substr(0, kMaxJobErrorBytes - 16)},
        {"an odd cut steps back to the letter's start", Error(ErrorKind::InstallFailed, "x" + umlauts),
         "INSTALL_FAILED: x" + umlauts.substr(0, kMaxJobErrorBytes - 18)},
        {"bare codes stay bare", Error(ErrorKind::AndroidTooOld, ""), "ANDROID_TOO_OLD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry r;
        r.setJob("10.0.0.1", jobFail(c.err));
        const Job j = jobOf(r, "10.0.0.1");
        EXPECT_EQ(j.Error, c.want);
        // At most, not exactly: stepping back to a letter's start can leave the text a byte under
        // the limit.
        EXPECT_LE(j.Error.size(), kMaxJobErrorBytes);
        // The message is cut with the text: the two still make the text.
        EXPECT_EQ(j.Detail.empty() ? j.Code : j.Code + ": " + j.Detail, j.Error);
    }
}

TEST(ProvJobs, ReadsKeepTheLastActivation) {
    // Looking at a TV again (a search in a new tab reads every TV it lists) must never erase
    // what was done to it: the read carries the last activation's record in "last".
    const std::string ip = "10.0.0.9";
    TV old;
    old.IP = ip;
    old.Installed = true;
    old.VersionCode = 230;
    old.VersionName = "2.3.0";
    // The two records differ only in their version, so the checks can tell the version found at
    // the start ("before") from the one in place at the end.
    TV now = old;
    now.VersionCode = 241;
    now.VersionName = "2.4.1";
    auto activated = [&](Registry& r, const Mutation& end) {
        // A failed ASSERT inside a lambda returns from the lambda only. The test itself goes on,
        // and the checks on the record below then run on whatever the registry holds.
        ASSERT_EQ(r.claim(ip), Claim::Claimed);
        // This attach is where "before" gets 2.3.0. jobDone later replaces the TV with the newer
        // one, so the earlier version must have been kept apart by then.
        r.setJob(ip, jobAttach(std::make_shared<const TV>(old)));
        r.setJob(ip, end);
    };
    auto read = [&](Registry& r) {
        // The second argument marks the claim as a read, which keeps the last activation's record;
        // a claim without it starts an activation and drops that record.
        ASSERT_EQ(r.claim(ip, true), Claim::Claimed);
        r.setJob(ip, jobAttach(std::make_shared<const TV>(now)));
        r.setJob(ip, jobInfo());
    };

    struct Case {
        const char* name;
        std::function<void(Registry&)> steps;
        const char* lastStep;  // nullptr: no "last"
        const char* lastCode;
    } cases[] = {
        {"done, then read",
         [&](Registry& r) {
             activated(r, jobDone(std::make_shared<const TV>(now), true));
             read(r);
         },
         "done", ""},
        {"failed, then read",
         [&](Registry& r) {
             activated(r, jobFail(Error(ErrorKind::InstallFailed, "Failure [INSTALL_FAILED_X]")));
             read(r);
         },
         "error", "INSTALL_FAILED"},
        {"done, read, read again",
         [&](Registry& r) {
             activated(r, jobDone(std::make_shared<const TV>(now), true));
             read(r);
             // The job that this claim replaces is itself a read. The record of the activation
             // must be passed on, not replaced by one of the first read.
             read(r);
         },
         "done", ""},
        {"read only", [&](Registry& r) { read(r); }, nullptr, ""},
        {"read, then a new activation starts afresh",
         [&](Registry& r) {
             activated(r, jobDone(std::make_shared<const TV>(now), true));
             read(r);
             ASSERT_EQ(r.claim(ip), Claim::Claimed);
         },
         nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry r;
        c.steps(r);
        const Job j = jobOf(r, ip);
        const auto out = jobJSON(j);
        if (!c.lastStep) {
            EXPECT_FALSE(out.contains("last"));
            continue;
        }
        EXPECT_EQ(out["step"], "info");
        EXPECT_EQ(out["read"], true);
        // This has to stop the test when the member is absent, because the subscript on a const
        // JSON value below requires the key to exist.
        ASSERT_TRUE(out.contains("last"));
        const auto& last = out["last"];
        EXPECT_EQ(last["step"], c.lastStep);
        EXPECT_EQ(last["done"], true);
        EXPECT_EQ(last["before"], "2.3.0");
        // Equal times are allowed, since the whole activation can fit within one tick of the
        // clock.
        EXPECT_GE(last["ended"].get<std::int64_t>(), last["started"].get<std::int64_t>());
        // The record stays one level deep. If each read wrapped the one before, the JSON would
        // grow with every look at the TV.
        EXPECT_FALSE(last.contains("last"));
        EXPECT_FALSE(last.contains("read"));
        if (*c.lastCode) {
            EXPECT_EQ(last["code"], c.lastCode);
        }
        if (std::string(c.lastStep) == "done") {
            EXPECT_EQ(last["updated"], true);
            EXPECT_EQ(last["tv"]["versionName"], "2.4.1");
        }
        // The members every record had come first, in their order.
        std::vector<std::string> keys;
        for (const auto& [k, v] : out.items()) keys.push_back(k);
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
                  (std::vector<std::string>{"ip", "step", "progress", "tv"}));
        EXPECT_EQ(keys.back(), "last");
    }
}

TEST(ProvJobs, ThePromptsClockAndDialogsComeAfterEveryOtherMember) {
    using Clock = std::chrono::steady_clock;
    // All times are offsets from this one reading and are passed in, so the clocks are tested
    // exactly and without waiting.
    const auto now = Clock::now();
    Registry r;
    ASSERT_EQ(r.claim("10.0.0.7"), Claim::Claimed);
    r.setJob("10.0.0.7", jobPrompt(now + std::chrono::milliseconds(90000), now));
    // Gives the record its "offline" member, so that there is something for the prompt's members
    // to come after. It must also leave the running prompt's clocks alone.
    r.setJob("10.0.0.7", jobOffline(StoredPackage{}));
    Job j = jobOf(r, "10.0.0.7");
    struct Case {
        const char* name;
        Clock::time_point at;
        std::int64_t left;
        std::int64_t waited;
    } cases[] = {
        {"at the offer", now, 90000, 0},
        {"a while later", now + std::chrono::milliseconds(41500), 48500, 41500},
        {"past the end: never below zero", now + std::chrono::milliseconds(95000), 0, 95000},
    };
    // The time left is the prompt's end minus the given time, held at zero; the wait is the given
    // time minus the first asking and has no upper bound. At 41500 that gives 90000 - 41500 =
    // 48500 left, and at 95000 it gives 0 left with 95000 waited.
    for (const auto& c : cases) {
        const auto out = jobJSON(j, c.at);
        EXPECT_EQ(out["promptLeftMs"], c.left) << c.name;
        EXPECT_EQ(out["asked"], 1) << c.name;
        EXPECT_EQ(out["waitedMs"], c.waited) << c.name;
        std::vector<std::string> keys;
        for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
        // Stepping back four keys from the end is only valid when there are at least four.
        ASSERT_GE(keys.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
                  (std::vector<std::string>{"offline", "promptLeftMs", "asked", "waitedMs"}))
            << c.name;
    }
    // Asked again: one more dialog, with its own time left; the wait still counts from the
    // first. Once past the prompt both clocks go, the count stays while the job runs.
    r.setJob("10.0.0.7",
             jobPrompt(now + std::chrono::milliseconds(50000), now + std::chrono::milliseconds(40000)));
    // Read 45 s after the first asking. The second dialog ends at 50000, so 5000 are left, while
    // the wait is 45000 and not the 5000 since the second asking.
    const auto again = jobJSON(jobOf(r, "10.0.0.7"), now + std::chrono::milliseconds(45000));
    EXPECT_EQ(again["asked"], 2);
    EXPECT_EQ(again["promptLeftMs"], 5000);
    EXPECT_EQ(again["waitedMs"], 45000);
    // The attach means that the prompt was answered, so both clocks leave the record, but the job
    // still runs and keeps its count of two.
    r.setJob("10.0.0.7", jobAttach(someTV("10.0.0.7")));
    auto past = jobJSON(jobOf(r, "10.0.0.7"), now);
    EXPECT_FALSE(past.contains("promptLeftMs") || past.contains("waitedMs"));
    EXPECT_EQ(past["asked"], 2);
    EXPECT_EQ(jobError(Error(ErrorKind::StoppedHere, "")).text, "STOPPED");
    EXPECT_EQ(jobError(Error(ErrorKind::StoppedHere, "")).detail, "");
    // An ended job keeps the record's form it always had; a new start begins without either.
    r.setJob("10.0.0.7", jobFail(Error(ErrorKind::StoppedHere, "")));
    auto ended = jobJSON(jobOf(r, "10.0.0.7"), now);
    EXPECT_FALSE(ended.contains("promptLeftMs") || ended.contains("asked"));
    ASSERT_EQ(r.claim("10.0.0.7"), Claim::Claimed);
    auto fresh = jobJSON(jobOf(r, "10.0.0.7"), now);
    EXPECT_FALSE(fresh.contains("promptLeftMs") || fresh.contains("asked") || fresh.contains("kept"));
    // A run that keeps asking says so, last, also once it has ended; a new start forgets it.
    r.setJob("10.0.0.7", jobKept());
    // The prompt comes after jobKept to show that a new dialog does not clear the mark, and that
    // the mark is still written behind the prompt's own members.
    r.setJob("10.0.0.7", jobPrompt(now + std::chrono::milliseconds(60000), now));
    auto kept = jobJSON(jobOf(r, "10.0.0.7"), now);
    std::vector<std::string> keys;
    for (auto it = kept.begin(); it != kept.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.back(), "kept");
    r.setJob("10.0.0.7", jobFail(Error(ErrorKind::StoppedHere, "")));
    // Unlike the count of dialogs, which goes when the job ends, this mark outlives the failure
    // and is dropped by the next claim.
    EXPECT_EQ(jobJSON(jobOf(r, "10.0.0.7"), now)["kept"], true);
    ASSERT_EQ(r.claim("10.0.0.7"), Claim::Claimed);
    EXPECT_FALSE(jobJSON(jobOf(r, "10.0.0.7"), now).contains("kept"));
}
