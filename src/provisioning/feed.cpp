#include "provisioning/feed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>

#include "common/http_get.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "provisioning/package_store.hpp"

namespace zs::provisioning {
namespace {

// version.json is a few hundred bytes; reading stops here so a broken feed cannot
// fill memory. Only the first JSON value counts anyway.
constexpr size_t kMaxDescriptor = 1 << 20;
constexpr long kChunk = 65536;
constexpr long kMaxRedirects = 10;

struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Every request to the feed: overall time limit, redirects followed, and never a step down
// from the feed's own scheme: an https feed's descriptor, package and every redirect on the
// way are https only, or a plain-HTTP hop would let anyone on the network choose what the
// TVs install. (Only a test's feed is plain HTTP.)
http::GetOptions feedRequest(const FeedConfig& feed, std::chrono::seconds limit) {
    http::GetOptions o;
    o.limit = limit;
    o.https = startsWithFold(feed.versionURL, "https://");
    o.maxRedirects = kMaxRedirects;
    o.caFile = feed.caFile;
    o.bufferSize = kChunk;
    o.lowSpeedBytes = feed.lowSpeedBytes;
    o.lowSpeedTime = feed.lowSpeedTime;
    return o;
}

// Reads a JSON string field; null leaves it as it was.
Status takeString(const nlohmann::ordered_json& v, const std::string& key, std::string& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string())
        return Error("json: cannot read " + std::string(v.type_name()) + " as the text of \"" + key + "\"");
    out = v.get<std::string>();
    return std::nullopt;
}

using ojson = nlohmann::ordered_json;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

nlohmann::ordered_json latestJSON(const Latest& l) {
    nlohmann::ordered_json j;
    j["versionCode"] = l.VersionCode;
    j["versionName"] = l.VersionName;
    j["url"] = l.URL;
    j["sha256"] = l.SHA256;
    return j;
}

Result<Latest> parseLatest(std::string_view body) {
    // Built as the library's own reader would (a repeated name replaces the earlier value),
    // but nesting deeper than kMaxJSONDepth is refused before it is built: everything that
    // later walks a value (writing it, comparing it) recurses once per level, and the feed's
    // body is not ours.
    ojson v;
    JsonBuilder reader(v, JsonBuilder::Repeated::Replace, kMaxJSONDepth);
    bool ok = false;
    try {
        // Not strict: the first value is read and whatever follows it is left unread.
        ok = ojson::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, false);
    } catch (const std::exception& e) {
        return fail(cutUtf8(e.what(), kMaxReaderErrorBytes));
    }
    if (reader.tooDeep) return fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
    // The reader's message may quote the token it stopped at, which can be most of the body.
    if (!ok)
        return fail(reader.readerError.empty() ? std::string("json: unreadable")
                                               : cutUtf8(reader.readerError, kMaxReaderErrorBytes));
    Latest l;
    if (v.is_null()) return fail("version.json without url / sha256");
    if (!v.is_object())
        return fail("json: cannot read " + std::string(v.type_name()) + " as the release descriptor");
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const auto& val = it.value();
        Status err;
        if (equalFold(k, "versioncode")) {
            if (val.is_number_integer()) {
                if (val.is_number_unsigned() &&
                    val.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                    err = Error("json: versionCode " + val.dump() + " does not fit 64 bits");
                else
                    l.VersionCode = val.get<std::int64_t>();
            } else if (!val.is_null()) {
                // Its type only: the value itself can be of any size and shape.
                err = Error("json: cannot read " + std::string(val.type_name()) + " as the integer \"" + k +
                            "\"");
            }
        } else if (equalFold(k, "versionname")) {
            err = takeString(val, k, l.VersionName);
        } else if (equalFold(k, "url")) {
            err = takeString(val, k, l.URL);
        } else if (equalFold(k, "sha256")) {
            err = takeString(val, k, l.SHA256);
        }
        if (err) return std::unexpected(*err);
    }
    if (l.URL.empty() || l.SHA256.empty()) return fail("version.json without url / sha256");
    l.VersionName = cutUtf8(l.VersionName, kMaxVersionNameBytes);
    return l;
}

FeedConfig feedOn(const std::string& host, const std::string& caFile) {
    return FeedConfig{"https://" + host + "/download/version.json", caFile};
}

std::string downloadAddress(std::string url) {
    auto at = url.find("src=app");
    if (at != std::string::npos) url.replace(at, 7, "src=setup");
    return url;
}

Result<Latest> latestInfo(const FeedConfig& feed, const std::stop_token& stop) {
    // The status is not examined: any answer whose body holds the descriptor is used.
    auto reply = http::getText(feed.versionURL, feedRequest(feed, feed.infoLimit), kMaxDescriptor, stop);
    if (!reply) return std::unexpected(reply.error());
    return parseLatest(reply->body);
}

namespace {

// Takes the package body: a status other than 200 stops it at once; every piece is kept,
// hashed and reported as progress against the declared length.
class DownloadSink final : public http::BodySink {
   public:
    DownloadSink(EVP_MD_CTX* sha, const Progress& progress, std::int64_t maxBytes)
        : sha_(sha), progress_(progress), max_(maxBytes) {}

    bool start(long status, std::int64_t length) override {
        if (status != 200) {
            badStatus = status;
            return false;
        }
        // Never more than the cap, and never more than the feed said it would send.
        if (length > max_) {
            failure = tooLarge();
            return false;
        }
        if (length > 0) max_ = length;
        length_ = length;
        // A declared length only guides the first allocation; a lying one costs little.
        if (length > 0) {
            body.reserve(static_cast<size_t>(std::min<std::int64_t>(length, 256 << 20)));
            platform::adviseLargeBuffer(body.data(), body.capacity());
        }
        return true;
    }

    bool data(std::string_view piece) override {
        if (static_cast<std::int64_t>(piece.size()) > max_ - static_cast<std::int64_t>(body.size())) {
            failure = tooLarge();
            return false;
        }
        try {
            body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(piece.data()),
                        reinterpret_cast<const std::uint8_t*>(piece.data()) + piece.size());
            if (EVP_DigestUpdate(sha_, piece.data(), piece.size()) != 1) {
                failure = Error("download: digest failed");
                return false;
            }
            if (progress_ && length_ > 0)
                progress_(static_cast<double>(body.size()) / static_cast<double>(length_));
        } catch (const std::exception& e) {
            failure = Error(std::string("download: ") + e.what());
            return false;
        }
        return true;
    }

    std::vector<std::uint8_t> body;
    long badStatus = 0;  // the reply's status when it was not 200
    Status failure;      // a failure of our own while taking the body

   private:
    Error tooLarge() const {
        return Error("download: package larger than " + std::to_string(max_) + " bytes");
    }

    EVP_MD_CTX* sha_;
    const Progress& progress_;
    std::int64_t max_;  // the most bytes taken: the cap, or the declared length when smaller
    std::int64_t length_ = -1;
};

std::string hexDigest(EVP_MD_CTX* sha) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(sha, md, &mdLen) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < mdLen; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace

bool samePackage(const Latest& a, const Latest& b) {
    return a.VersionCode == b.VersionCode && equalFold(a.SHA256, b.SHA256);
}

Result<Package> downloadPackage(const FeedConfig& feed, const Latest& want, const Progress& progress,
                                const std::stop_token& stop) {
    std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return fail("download: digest failed");
    DownloadSink sink(sha.get(), progress, feed.maxPackage);
    http::GetResult r =
        http::get(downloadAddress(want.URL), feedRequest(feed, feed.downloadLimit), sink, stop);
    if (sink.failure) return std::unexpected(*sink.failure);
    if (sink.badStatus) return fail("download: HTTP " + std::to_string(sink.badStatus));
    if (r.err) return std::unexpected(*r.err);
    // A reply without a body never reached the sink; its status is read here.
    if (r.status != 200) return fail("download: HTTP " + std::to_string(r.status));

    if (!equalFold(hexDigest(sha.get()), want.SHA256)) return fail("download: checksum mismatch");
    return Package{std::make_shared<const std::vector<std::uint8_t>>(std::move(sink.body)), want};
}

SourceCalls sourceCalls(FeedConfig feed) {
    auto cfg = std::make_shared<const FeedConfig>(std::move(feed));
    return SourceCalls{
        [cfg](const std::stop_token& stop) { return latestInfo(*cfg, stop); },
        [cfg](const Latest& want, const Progress& progress, const std::stop_token& stop) {
            return downloadPackage(*cfg, want, progress, stop);
        },
    };
}

namespace {

// What a fetch ends with when memory ran out.
constexpr std::string_view kDownloadOutOfMemory = "download: out of memory";

// The result for the exception being handled: "download: <what>"; or, when memory ran
// out (there or while that text was made), spare, which needs none. Called only from
// inside a handler.
Result<Package> fetchFailed(Error& spare) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            return fail(std::string("download: ") + e.what());
        } catch (...) {
            return fail("download: failed");
        }
    } catch (...) {
        return std::unexpected(std::move(spare));
    }
}

}  // namespace

std::shared_ptr<PackageSource::Flight> PackageSource::startLocked(std::optional<Latest> want) {
    if (flight_ && !flight_->result) return flight_;
    // Everything that needs memory comes before the flight is posted: a start that fails
    // here leaves no flight without a result behind, which its callers would wait on
    // for ever. The out-of-memory texts are made now, one for the task and one for this
    // start, so that neither needs memory when it is used.
    auto f = std::make_shared<Flight>(lastId_ + 1, std::move(want));
    Error spare{std::string(kDownloadOutOfMemory)};
    Error taskSpare = spare;
    if (stop_.stop_requested()) {
        f->result = fail(ErrorKind::Stopped, "download: stopped");
    } else {
        // The previous fetch has posted its result, so its task is ending or gone.
        if (worker_.joinable()) worker_.join();
        try {
            worker_ =
                std::jthread([this, f, spare = std::move(taskSpare), stop = stop_.get_token()]() mutable {
                    auto report = [this, f](double fraction) {
                        {
                            MutexLock lk(mu_);
                            f->progress = fraction;
                        }
                        changed_.notify_all();
                    };
                    std::optional<Result<Package>> r;
                    try {
                        r = fetch(*f, report, stop);
                    } catch (...) {
                        r = fetchFailed(spare);
                    }
                    {
                        MutexLock lk(mu_);
                        f->result = std::move(r);
                    }
                    changed_.notify_all();
                });
        } catch (...) {
            // No task could be had: this fetch ends here, and the next call tries again.
            f->result = fetchFailed(spare);
        }
    }
    lastId_ = f->id;
    flight_ = f;
    if (!f->want) lastRead_ = f;
    return f;
}

Result<Package> PackageSource::fetch(Flight& f, const Progress& report, const std::stop_token& stop) {
    auto keep = [this](Result<Package> p) {
        if (p) {
            // On disk first, outside the lock: a TV network without internet later gets
            // the newest package this computer has verified. A store that cannot write
            // costs the offline copy only.
            if (store_) (void)store_->keep(*p, wallMs());
            MutexLock lk(mu_);
            cached_ = *p;
        }
        return p;
    };
    if (f.want) return keep(calls_.package(*f.want, report, stop));
    // Fetched ahead: the descriptor first, and nothing more when the cache holds its package.
    auto read = calls_.descriptor(stop);
    std::optional<Package> cached;
    {
        MutexLock lk(mu_);
        f.read = read;
        if (read) {
            seen_ = *read;
            if (cached_ && samePackage(cached_->info, *read)) cached = cached_;
        }
    }
    changed_.notify_all();
    if (!read) return std::unexpected(read.error());
    if (cached) return *std::move(cached);
    return keep(calls_.package(*read, report, stop));
}

Result<Package> PackageSource::follow(const std::shared_ptr<Flight>& f, const Progress& progress,
                                      const std::stop_token& stop) {
    double shown = -1;
    for (;;) {
        double now = -1;
        std::optional<Result<Package>> result;
        {
            MutexLock lk(mu_);
            lk.wait(changed_, stop, [&]() REQUIRES(mu_) { return f->result || f->progress != shown; });
            now = f->progress;
            if (f->result) result = f->result;
        }
        // The fraction first, so the last one the fetch reported is shown before its end.
        if (now != shown) {
            shown = now;
            if (progress) progress(now);
        }
        if (result) return *std::move(result);
        if (stop.stop_requested()) return fail(ErrorKind::Stopped, "download: stopped");
    }
}

Result<Latest> PackageSource::latest(const std::stop_token& stop, ReadMark since) {
    std::shared_ptr<Flight> ahead;
    {
        MutexLock lk(mu_);
        if (since != kOwnRead && lastRead_ && lastRead_->id > since) ahead = lastRead_;
    }
    if (ahead) {
        MutexLock lk(mu_);
        lk.wait(changed_, stop, [&]() REQUIRES(mu_) { return ahead->read || ahead->result; });
        if (ahead->read) return *ahead->read;
        // The fetch ended before its read did: its failure is the read's.
        if (ahead->result) return std::unexpected(ahead->result->error());
        return fail(ErrorKind::Stopped, "feed: stopped");
    }
    auto l = calls_.descriptor(stop);
    if (l) {
        MutexLock lk(mu_);
        seen_ = *l;
    }
    return l;
}

Result<Package> PackageSource::latestAPK(const Latest& want, const Progress& progress,
                                         const std::stop_token& stop) {
    for (;;) {
        std::shared_ptr<Flight> f;
        {
            MutexLock lk(mu_);
            if (cached_ && samePackage(cached_->info, want)) return *cached_;
            f = startLocked(want);
        }
        auto r = follow(f, progress, stop);
        if (!r || samePackage(r->info, want) || (f->want && samePackage(*f->want, want))) return r;
        // The running fetch brought another package than this caller's (it read a newer
        // descriptor, or ran for another caller): this one is fetched next.
    }
}

ReadMark PackageSource::prefetch() {
    MutexLock lk(mu_);
    const ReadMark mark = lastId_;
    if (cached_ && (!seen_ || samePackage(*seen_, cached_->info))) return mark;
    startLocked(std::nullopt);
    return mark;
}

std::optional<StoredPackage> PackageSource::stored() {
    if (!store_) return std::nullopt;
    return store_->descriptor();
}

Result<StoredCopy> PackageSource::storedAPK() {
    if (!store_) return fail("no package kept");
    return store_->load();
}

Result<StoredPackage> PackageSource::prepare(const std::stop_token& stop) {
    if (!store_) return fail("no package store");
    auto want = latest(stop, kOwnRead);
    if (!want) return std::unexpected(want.error());
    auto pkg = latestAPK(*want, {}, stop);
    if (!pkg) return std::unexpected(pkg.error());
    // Kept already when a fetch brought it just now; the store then writes nothing again.
    return store_->keep(*pkg, wallMs());
}

void PackageSource::stop() {
    requestStop();
    std::jthread ending;
    {
        MutexLock lk(mu_);
        ending = std::move(worker_);
    }
    if (ending.joinable()) ending.join();
}

}  // namespace zs::provisioning
