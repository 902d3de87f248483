#pragma once
// The release feed: the descriptor of the newest build (version.json) and the
// verified package download, cached in memory by version code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zs::provisioning {

using namespace std::chrono_literals;

struct Latest {
    std::int64_t VersionCode = 0;
    std::string VersionName;
    std::string URL;
    std::string SHA256;
};

nlohmann::ordered_json latestJSON(const Latest& l);

// Reads the first JSON value of a version.json body: one object, keys without regard
// to letter case (the last matching key wins), "url" and "sha256" required non-empty.
Result<Latest> parseLatest(std::string_view body);

// Where the feed lives and how long its requests may take.
struct FeedConfig {
    std::string versionURL;  // the full address of version.json
    std::string caFile;      // PEM roots to trust instead of the platform's; empty: platform's
    std::chrono::seconds infoLimit = 20s;
    std::chrono::seconds downloadLimit = 600s;
};

// The build's feed: "https://" + feed host + "/download/version.json".
const FeedConfig& buildFeed();

// The first "src=app" of the package address becomes "src=setup"; nothing else changes.
std::string downloadAddress(std::string url);

// Fetches and validates the descriptor. No lock, no state: may run any number at once.
Result<Latest> latestInfo(const FeedConfig& feed);
Result<Latest> latestInfo();

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
struct Package {
    Bytes bytes;
    Latest info;
};
using Progress = std::function<void(double)>;

// The download lock and the one-slot package cache. Downloads run one at a time; a
// caller that waited finds the package cached when the version code has not changed.
class PackageCache {
public:
    // progress, when given, runs with the download lock held and gets the fraction of
    // the declared length received so far.
    Result<Package> latestAPK(const FeedConfig& feed, const Progress& progress = {});

private:
    std::mutex downloadMu_;
    std::optional<Package> cached_;
};

// The process-wide cache on the build's feed.
Result<Package> latestAPK(const Progress& progress = {});

}  // namespace zs::provisioning
