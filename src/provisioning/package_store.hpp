#pragma once
// The package kept on disk, so that TVs can be set up where the feed cannot be reached:
// the newest verified package and its descriptor, two owner-only files in the program's
// folder beside the key. One package only; keeping another replaces it.
//
//   package.apk    the package's bytes, as the feed sent them
//   package.json   {"versionCode", "versionName", "url", "sha256", "size", "fetched"}
//
// Both files are written whole (a temporary file, flushed, renamed over), and the
// descriptor after the package, with the old descriptor removed first: a descriptor
// that is there always describes a whole package. Nothing trusts the bytes on disk
// without checking them against the descriptor's SHA-256 when they are read back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/mutex.hpp"
#include "provisioning/feed.hpp"

namespace zs::provisioning {

// The two files' names in the store's folder.
inline constexpr const char* kStoredPackageFile = "package.apk";
inline constexpr const char* kStoredDescriptorFile = "package.json";
// The largest descriptor file read (it is a few hundred bytes).
inline constexpr std::uint64_t kMaxStoredDescriptorBytes = 64 * 1024;

// One per process, made by App (in tests, on a folder of their own). Every call takes
// the store's lock for its whole file work, so a reader never meets a package half
// replaced; the lock is never held with another.
class PackageStore {
   public:
    // dir: the folder of the two files (made, owner-only, when a package is kept). An
    // empty dir keeps nothing.
    explicit PackageStore(std::string dir, std::int64_t maxPackage = kMaxPackageBytes);

    // The descriptor of the kept package; empty when there is none or it cannot be read.
    // The bytes are not read.
    std::optional<StoredPackage> descriptor() EXCLUDES(mu_);

    // Keeps p (a package whose bytes were checked against its descriptor) as fetched at
    // fetchedMs, in place of whatever was kept. A package already kept under the same
    // descriptor is not written again when its bytes on disk are p's: only its time is.
    // Answers what is kept.
    Result<StoredPackage> keep(const Package& p, std::int64_t fetchedMs) EXCLUDES(mu_);

    // The kept package read back: its bytes when they still match the descriptor's
    // SHA-256. A package that does not, or whose file is gone, is deleted with
    // its descriptor. The file is checked on every call; while a copy read back earlier
    // is still in use (TVs installing it) and the file still matches, that copy is
    // answered, so many TVs at once hold one copy in memory.
    Result<StoredCopy> load() EXCLUDES(mu_);

    const std::string& dir() const { return dir_; }

   private:
    std::optional<StoredPackage> readDescriptor() REQUIRES(mu_);
    void removeBoth() REQUIRES(mu_);
    void removeLeftovers() REQUIRES(mu_);

    const std::string dir_;
    const std::string packagePath_;
    const std::string descriptorPath_;
    const std::int64_t maxPackage_;
    Mutex mu_;  // the store's lock; never held with another lock
    // The bytes last read back and found whole, and the descriptor they were kept
    // under; held only while someone else holds the bytes.
    std::weak_ptr<const std::vector<std::uint8_t>> known_ GUARDED_BY(mu_);
    StoredPackage knownAs_ GUARDED_BY(mu_);
};

}  // namespace zs::provisioning
