#include "service/site_recorder.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zs::service {
namespace {

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The sweep searches each network as one /24; a site without a hotel is named after it.
constexpr int kSitePrefix = 24;

// What a TV's read-out tells; what could not be read is left as the log holds it.
sitelog::Facts factsOf(const provisioning::TV& tv) {
    sitelog::Facts f;
    if (!tv.Serial.empty()) f.serial = tv.Serial;
    if (!tv.Maker.empty()) f.maker = tv.Maker;
    if (!tv.Model.empty()) f.model = tv.Model;
    if (!tv.Name.empty()) f.name = tv.Name;
    if (tv.SDK > 0) f.sdk = tv.SDK;
    // A read that found no app says so: the version the log held is gone.
    f.versionName = tv.Installed ? tv.VersionName : std::string();
    f.versionCode = tv.Installed ? tv.VersionCode : 0;
    f.overlay = tv.Installed && tv.Overlay;
    return f;
}

std::string text(const nlohmann::ordered_json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the app's read-out (the info document) tells.
sitelog::Facts factsOf(const discovery::InfoDoc& doc) {
    sitelog::Facts f;
    if (doc.mode == "hotel") {
        f.hotel = doc.hotel;
        f.room = doc.room;
    }
    if (!doc.versionName.empty()) f.versionName = doc.versionName;
    if (doc.versionCode) f.versionCode = *doc.versionCode;
    f.overlay = doc.openOnBoot && doc.overlay;
    if (doc.value.is_object()) {
        if (auto s = text(doc.value, "name"); !s.empty()) f.name = s;
        if (auto s = text(doc.value, "maker"); !s.empty()) f.maker = s;
        if (auto s = text(doc.value, "model"); !s.empty()) f.model = s;
        if (auto it = doc.value.find("sdk");
            it != doc.value.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
            f.sdk = it->get<std::int64_t>();
    }
    return f;
}

nlohmann::ordered_json runJSON(const sitelog::Run& r) {
    nlohmann::ordered_json j;
    j["kind"] = sitelog::toText(r.kind);
    j["outcome"] = sitelog::toText(r.outcome);
    j["started"] = r.startedMs;
    if (r.endedMs) j["ended"] = *r.endedMs;
    j["steps"] = r.steps;
    j["code"] = r.code;
    j["message"] = r.message;
    j["before"] = r.versionBefore;
    j["after"] = r.versionAfter;
    j["package"] = r.packageVersion;
    j["offline"] = r.offline;
    return j;
}

nlohmann::ordered_json tvJSON(const sitelog::TvRecord& t) {
    nlohmann::ordered_json j;
    j["ip"] = t.address;
    j["serial"] = t.serial;
    j["name"] = t.name;
    j["maker"] = t.maker;
    j["model"] = t.model;
    j["sdk"] = t.sdk;
    j["hotel"] = t.hotel;
    j["room"] = t.room;
    j["versionName"] = t.versionName;
    j["versionCode"] = t.versionCode;
    if (t.overlay) j["overlay"] = *t.overlay;
    j["firstSeen"] = t.firstSeenMs;
    j["lastSeen"] = t.lastSeenMs;
    j["state"] = sitelog::toText(t.state);
    if (t.lastActivation) j["last"] = runJSON(*t.lastActivation);
    if (t.firstSetUpMs) j["firstSetUp"] = *t.firstSetUpMs;
    if (t.lastSetUpMs) j["lastSetUp"] = *t.lastSetUpMs;
    return j;
}

}  // namespace

void SiteRecorder::start() {
    MutexLock lk(mu_);
    if (store_) return;
    store_ = std::make_unique<sitelog::Store>(folder_);
    task_ = std::jthread([this] { loop(); });
}

void SiteRecorder::stop(std::chrono::milliseconds limit) {
    flush(limit);
    std::jthread task;
    {
        MutexLock lk(mu_);
        stopping_ = true;
        changed_.notify_all();
        task.swap(task_);
    }
    // joins here, outside the lock
}

bool SiteRecorder::flush(std::chrono::milliseconds limit) {
    MutexLock lk(mu_);
    if (!store_) return queue_.empty();
    const std::uint64_t target = queued_;
    return lk.waitUntil(changed_, std::chrono::steady_clock::now() + limit,
                        [&]() REQUIRES(mu_) { return written_ >= target; });
}

void SiteRecorder::checkpoint() {
    if (sitelog::Store* log = store()) (void)log->checkpoint();
}

void SiteRecorder::push(Event e) {
    MutexLock lk(mu_);
    ++queued_;
    if (queue_.size() >= kMaxQueuedChanges) {
        ++dropped_;
        ++written_;  // never to be written: nobody waits for it
        changed_.notify_all();
        return;
    }
    queue_.push_back(std::move(e));
    changed_.notify_all();
}

void SiteRecorder::jobChanged(const provisioning::Job& job) noexcept {
    try {
        push(job);
    } catch (...) {
        // Out of memory: this change goes unrecorded; the job goes on.
    }
}

void SiteRecorder::found(const std::vector<discovery::Found>& tvs) noexcept {
    try {
        if (!tvs.empty()) push(tvs);
    } catch (...) {
    }
}

void SiteRecorder::searched(const std::string& ranges) noexcept {
    try {
        push(Searched{ranges});
    } catch (...) {
    }
}

std::vector<std::string> SiteRecorder::searches() {
    const sitelog::SiteId site = current_.load();
    sitelog::Store* log = store();
    if (site == 0 || !log) return {};
    auto list = log->searches(site);
    return list ? *list : std::vector<std::string>{};
}

void SiteRecorder::newSite(const std::string& typed) {
    current_.store(0);
    push(NewSite{typed});
}

sitelog::Store* SiteRecorder::store() const {
    MutexLock lk(mu_);
    return store_.get();
}

void SiteRecorder::loop() {
    for (;;) {
        Event e;
        {
            MutexLock lk(mu_);
            lk.wait(changed_, [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            e = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (auto* job = std::get_if<provisioning::Job>(&e))
                apply(*job);
            else if (auto* tvs = std::get_if<std::vector<discovery::Found>>(&e))
                apply(*tvs);
            else if (auto* s = std::get_if<Searched>(&e))
                remember(s->ranges);
            else
                begin(std::get<NewSite>(e).typed);
        } catch (...) {
            // A change that could not be written is lost; the next one is tried.
        }
        MutexLock lk(mu_);
        ++written_;
        changed_.notify_all();
    }
}

void SiteRecorder::begin(const std::string& typed) {
    // A run under way when the technician moves on is still ended where it began (else the
    // log would hold an activation that went well as interrupted).
    std::erase_if(tracks_, [](const auto& e) { return !e.second.open; });
    if (trimSpace(typed).empty()) return;
    // Any address will do: a typed name comes before the network's.
    if (auto name = sitelog::siteName("", typed, "0.0.0.0", kSitePrefix)) {
        if (auto id = store()->site(*name, wallMs())) current_.store(*id);
    }
}

void SiteRecorder::remember(const std::string& ranges) {
    // Ranges searched before any site was chosen (nothing found, nothing typed) belong nowhere.
    if (const sitelog::SiteId site = current_.load(); site != 0)
        (void)store()->searched(site, ranges, wallMs());
}

sitelog::SiteId SiteRecorder::siteFor(const std::string& hotel, const std::string& ip) {
    if (auto id = current_.load(); id != 0) return id;
    auto name = sitelog::siteName(hotel, "", ip, kSitePrefix);
    if (!name) return 0;
    auto id = store()->site(*name, wallMs());
    if (!id) return 0;
    current_.store(*id);
    return *id;
}

void SiteRecorder::apply(const provisioning::Job& job) {
    sitelog::Store& log = *store();
    // A job reset for a new start: a new run (the time it began tells two runs apart).
    const bool begins = !job.Done && job.Step == "connect" && !job.TV;
    Track& t = tracks_[job.IP];
    if (begins && (!t.open || t.started != job.Started)) {
        const sitelog::SiteId site = siteFor("", job.IP);
        if (site == 0) return;
        auto tv = log.sawTv(site, job.IP, sitelog::Facts{}, wallMs());
        if (!tv) return;
        auto run = log.beginRun(*tv, job.Read ? sitelog::RunKind::Read : sitelog::RunKind::Activate,
                                job.Started, "");
        if (!run) return;
        t = Track{site, *tv, *run, true, job.Started, "", nullptr};
    }
    if (!t.open) return;  // a run whose beginning was not seen
    if (job.TV && job.TV != t.read) {
        t.read = job.TV;
        if (auto tv = log.sawTv(t.site, job.IP, factsOf(*job.TV), wallMs()); tv && *tv != t.tv) {
            // The serial number named another TV than the one last seen at the address (the
            // hotel's DHCP gave the address to another TV): the run is that TV's.
            (void)log.moveRun(t.run, *tv);
            t.tv = *tv;
        }
        if (job.BeforeKnown && !job.Read) (void)log.noteBefore(t.run, job.Before);
    }
    if (job.Step != t.step) {
        (void)log.reached(t.run, job.Step);
        t.step = job.Step;
    }
    if (!job.Done) return;
    sitelog::RunEnd end;
    const bool failed = job.Step == "error";
    end.outcome = failed ? sitelog::Outcome::Failed : sitelog::Outcome::Done;
    end.endedMs = job.Ended > 0 ? job.Ended : wallMs();
    end.code = job.Code;
    end.message = job.Detail.empty() && job.Code.empty() ? job.Error : job.Detail;
    if (!failed && job.TV && job.TV->Installed)
        end.versionAfter =
            !job.TV->VersionName.empty() ? job.TV->VersionName : std::to_string(job.TV->VersionCode);
    if (job.Updated) end.packageVersion = end.versionAfter;
    // Held against the package kept on this computer: the feed was not asked.
    if (job.Offline) {
        end.offline = true;
        if (job.Updated) end.packageVersion = job.Offline->info.VersionName;
    }
    (void)log.endRun(t.run, end);
    t.open = false;
}

void SiteRecorder::apply(const std::vector<discovery::Found>& tvs) {
    sitelog::Store& log = *store();
    // The site is named after the hotel most of the TVs report.
    std::map<std::string, int> hotels;
    for (const auto& f : tvs)
        if (f.Info && f.Info->mode == "hotel" && !trimSpace(f.Info->hotel).empty()) ++hotels[f.Info->hotel];
    std::string hotel;
    int most = 0;
    for (const auto& [h, n] : hotels)
        if (n > most) {
            hotel = h;
            most = n;
        }
    const sitelog::SiteId site = siteFor(hotel, tvs.front().IP);
    if (site == 0) return;
    // Work that began before any TV named its hotel began at a site named after the network.
    if (!hotel.empty()) (void)log.nameAfterHotel(site, hotel);
    const std::int64_t now = wallMs();
    for (const auto& f : tvs) {
        // Nothing answered at the address: there is no TV to record.
        if (!f.ADB && !f.Info) continue;
        (void)log.sawTv(site, f.IP, f.Info ? factsOf(*f.Info) : sitelog::Facts{}, now);
    }
}

nlohmann::ordered_json SiteRecorder::sitesJSON() {
    nlohmann::ordered_json j;
    auto list = nlohmann::ordered_json::array();
    sitelog::Store* log = store();
    if (log) {
        if (auto sites = log->sites()) {
            for (const auto& s : *sites) {
                nlohmann::ordered_json e;
                e["id"] = s.id;
                e["name"] = s.name;
                e["tvs"] = s.tvs;
                e["ready"] = s.ready;
                e["failed"] = s.failed;
                e["interrupted"] = s.interrupted;
                e["running"] = s.running;
                e["never"] = s.neverActivated;
                if (s.lastWorkMs) e["lastWork"] = *s.lastWorkMs;
                list.push_back(std::move(e));
            }
        }
    }
    j["sites"] = std::move(list);
    if (auto id = current_.load(); id != 0)
        j["current"] = id;
    else
        j["current"] = nullptr;
    j["computer"] = cutUtf8(platform::hostName(), sitelog::kMaxFieldBytes);
    const sitelog::Health h = log ? log->health() : sitelog::Health{false, "not opened"};
    std::uint64_t dropped = 0;
    {
        MutexLock lk(mu_);
        dropped = dropped_;
    }
    j["kept"] = h.kept && dropped == 0;
    j["reason"] = !h.kept ? h.reason : dropped ? "changes came faster than the disk took them" : "";
    auto moved = log ? log->takeMovedAside() : std::nullopt;
    if (moved)
        j["movedAside"] = nlohmann::ordered_json{{"reason", moved->reason}, {"movedTo", moved->movedTo}};
    else
        j["movedAside"] = nullptr;
    j["file"] = log ? log->path() : std::string();
    return j;
}

Result<nlohmann::ordered_json> SiteRecorder::useSite(sitelog::SiteId site) {
    sitelog::Store* log = store();
    if (!log) return fail(ErrorKind::Other, "the site log is not open");
    auto sites = log->sites();
    if (!sites) return std::unexpected(sites.error());
    auto it = std::find_if(sites->begin(), sites->end(), [&](const auto& s) { return s.id == site; });
    if (it == sites->end()) return fail(ErrorKind::Other, "no such site");
    auto tvs = log->tvs(site);
    if (!tvs) return std::unexpected(tvs.error());
    current_.store(site);
    nlohmann::ordered_json j;
    j["id"] = site;
    j["name"] = it->name;
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : *tvs) list.push_back(tvJSON(t));
    j["tvs"] = std::move(list);
    return j;
}

Status SiteRecorder::forget(sitelog::SiteId site) {
    sitelog::Store* log = store();
    if (!log) return Error("the site log is not open");
    // Records already queued for it are written first, so none of them outlives the forgetting.
    flush(std::chrono::seconds(5));
    if (current_.load() == site) newSite();
    return log->forgetSite(site);
}

}  // namespace zs::service
