#include "provisioning/feed.hpp"

#include "common/text.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <sstream>

namespace zs::provisioning {
namespace {

#ifndef ZANDOLIN_FEED_HOST
#define ZANDOLIN_FEED_HOST "zandolin.app"
#endif
#ifndef ZANDOLIN_FEED_CA_FILE
#define ZANDOLIN_FEED_CA_FILE ""
#endif

// version.json is a few hundred bytes; reading stops here so a broken feed cannot
// fill memory. Only the first JSON value counts anyway.
constexpr size_t kMaxDescriptor = 1 << 20;
constexpr long kChunk = 65536;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One HTTP GET client: overall time limit, redirects followed, HTTP(S) only (the
// package address comes from the feed, and nothing else may be fetched from it).
CurlPtr newClient(const std::string& url, const FeedConfig& feed, std::chrono::seconds limit, char* errbuf) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlPtr c(curl_easy_init());
    if (!c) return c;
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunk);
    if (!feed.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, feed.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
        // The platform's roots. The Windows build's libcurl (Schannel) uses the Windows
        // store anyway; an OpenSSL-based one would need NATIVE_CA to find it. Revocation
        // is checked where the answer can be had, as browsers do, so a hotel network that
        // blocks the revocation servers does not look like "no internet".
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    return c;
}

Error transportError(CURLcode code, const char* errbuf) {
    std::string text = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code);
    return Error(ErrorKind::Io, text);
}

struct TextSink {
    std::string body;
    bool full = false;
};

size_t onText(char* p, size_t size, size_t n, void* ud) {
    auto& s = *static_cast<TextSink*>(ud);
    size_t len = size * n;
    size_t room = kMaxDescriptor - s.body.size();
    if (len > room) {
        s.body.append(p, room);
        s.full = true;
        return 0;  // stops the transfer; what arrived is decoded
    }
    s.body.append(p, len);
    return len;
}

// Reads a JSON string field; null leaves it as it was.
Status takeString(const nlohmann::ordered_json& v, const std::string& key, std::string& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return Error("json: cannot read " + std::string(v.type_name()) + " as the text of \"" + key + "\"");
    out = v.get<std::string>();
    return std::nullopt;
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
    nlohmann::ordered_json v;
    try {
        // A stream read takes the first value and leaves whatever follows it unread.
        std::istringstream in{std::string(body)};
        in >> v;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    Latest l;
    if (v.is_null()) return fail("version.json without url / sha256");
    if (!v.is_object()) return fail("json: cannot read " + std::string(v.type_name()) + " as the release descriptor");
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const auto& val = it.value();
        Status err;
        if (equalFold(k, "versioncode")) {
            if (val.is_number_integer()) {
                if (val.is_number_unsigned() && val.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                    err = Error("json: versionCode " + val.dump() + " does not fit 64 bits");
                else
                    l.VersionCode = val.get<std::int64_t>();
            } else if (!val.is_null()) {
                err = Error("json: cannot read " + val.dump() + " as the integer \"" + k + "\"");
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
    return l;
}

const FeedConfig& buildFeed() {
    static const FeedConfig cfg{std::string("https://") + ZANDOLIN_FEED_HOST + "/download/version.json",
                                ZANDOLIN_FEED_CA_FILE};
    return cfg;
}

std::string downloadAddress(std::string url) {
    auto at = url.find("src=app");
    if (at != std::string::npos) url.replace(at, 7, "src=setup");
    return url;
}

Result<Latest> latestInfo(const FeedConfig& feed) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlPtr c = newClient(feed.versionURL, feed, feed.infoLimit, errbuf);
    if (!c) return fail(ErrorKind::Io, "http client could not be created");
    TextSink sink;
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, onText);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c.get());
    // The status is not examined: any answer whose body holds the descriptor is used.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) return std::unexpected(transportError(rc, errbuf));
    return parseLatest(sink.body);
}

Result<Latest> latestInfo() { return latestInfo(buildFeed()); }

namespace {

struct DownloadSink {
    CURL* curl = nullptr;
    const Progress* progress = nullptr;
    std::vector<std::uint8_t> body;
    EVP_MD_CTX* sha = nullptr;
    bool started = false;
    long status = 0;
    curl_off_t length = -1;
    bool stopped = false;   // the callback refused the body (bad status)
    Status failure;         // a failure of our own inside the callback
};

size_t onPackage(char* p, size_t size, size_t n, void* ud) {
    auto& d = *static_cast<DownloadSink*>(ud);
    size_t len = size * n;
    try {
        if (!d.started) {
            d.started = true;
            curl_easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &d.status);
            if (d.status != 200) {
                d.stopped = true;
                return 0;
            }
            curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &d.length);
            // A declared length only guides the first allocation; a lying one costs little.
            if (d.length > 0) d.body.reserve(static_cast<size_t>(std::min<curl_off_t>(d.length, 256 << 20)));
        }
        d.body.insert(d.body.end(), reinterpret_cast<const std::uint8_t*>(p),
                      reinterpret_cast<const std::uint8_t*>(p) + len);
        if (EVP_DigestUpdate(d.sha, p, len) != 1) {
            d.failure = Error("download: digest failed");
            return 0;
        }
        if (*d.progress && d.length > 0)
            (*d.progress)(static_cast<double>(d.body.size()) / static_cast<double>(d.length));
    } catch (const std::exception& e) {
        d.failure = Error(std::string("download: ") + e.what());
        return 0;
    }
    return len;
}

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

Result<Package> PackageCache::latestAPK(const FeedConfig& feed, const Progress& progress) {
    std::lock_guard lk(downloadMu_);
    auto fresh = latestInfo(feed);
    if (!fresh) return std::unexpected(fresh.error());
    if (cached_ && cached_->info.VersionCode == fresh->VersionCode && cached_->bytes) return *cached_;

    std::string url = downloadAddress(fresh->URL);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlPtr c = newClient(url, feed, feed.downloadLimit, errbuf);
    if (!c) return fail(ErrorKind::Io, "http client could not be created");
    std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("download: digest failed");

    DownloadSink d;
    d.curl = c.get();
    d.progress = &progress;
    d.sha = sha.get();
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, onPackage);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &d);
    CURLcode rc = curl_easy_perform(c.get());
    if (d.failure) return std::unexpected(*d.failure);
    if (d.stopped) return fail("download: HTTP " + std::to_string(d.status));
    if (rc != CURLE_OK) return std::unexpected(transportError(rc, errbuf));
    // A reply without a body never reached the callback; its status is read here.
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail("download: HTTP " + std::to_string(status));

    if (!equalFold(hexDigest(sha.get()), fresh->SHA256)) return fail("download: checksum mismatch");
    cached_ = Package{std::make_shared<const std::vector<std::uint8_t>>(std::move(d.body)), *fresh};
    return *cached_;
}

Result<Package> latestAPK(const Progress& progress) {
    static PackageCache cache;
    return cache.latestAPK(buildFeed(), progress);
}

}  // namespace zs::provisioning
