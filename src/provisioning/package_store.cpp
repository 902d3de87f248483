#include "provisioning/package_store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zs::provisioning {
namespace {

// Paths are UTF-8 text; std::filesystem would read a plain narrow string in the Windows
// ANSI code page, so every path goes through char8_t.
std::filesystem::path fsPath(const std::string& p) {
    return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

std::string joinPath(const std::string& dir, const char* name) {
    auto u8 = (fsPath(dir) / name).u8string();
    return std::string(u8.begin(), u8.end());
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string descriptorText(const StoredPackage& s, std::size_t size) {
    nlohmann::ordered_json j;
    j["versionCode"] = s.info.VersionCode;
    j["versionName"] = s.info.VersionName;
    j["url"] = s.info.URL;
    j["sha256"] = s.info.SHA256;
    j["size"] = size;
    j["fetched"] = s.Fetched;
    return j.dump() + "\n";
}

}  // namespace

nlohmann::ordered_json storedJSON(const StoredPackage& s) {
    nlohmann::ordered_json j;
    j["versionName"] = s.info.VersionName;
    j["versionCode"] = s.info.VersionCode;
    j["fetched"] = s.Fetched;
    return j;
}

PackageStore::PackageStore(std::string dir, std::int64_t maxPackage)
    : dir_(std::move(dir)),
      packagePath_(dir_.empty() ? std::string() : joinPath(dir_, kStoredPackageFile)),
      descriptorPath_(dir_.empty() ? std::string() : joinPath(dir_, kStoredDescriptorFile)),
      maxPackage_(maxPackage) {}

std::optional<StoredPackage> PackageStore::readDescriptor() {
    if (dir_.empty()) return std::nullopt;
    auto bytes = platform::readFileBytes(descriptorPath_, kMaxStoredDescriptorBytes);
    if (!bytes) return std::nullopt;
    nlohmann::ordered_json v;
    JsonBuilder reader(v, JsonBuilder::Repeated::Replace, 4);
    try {
        if (!nlohmann::ordered_json::sax_parse(bytes->begin(), bytes->end(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = v.find(k);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* k) -> std::optional<std::int64_t> {
        auto it = v.find(k);
        if (it == v.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto code = integer("versionCode");
    auto name = text("versionName");
    auto url = text("url");
    auto sha = text("sha256");
    auto size = integer("size");
    auto fetched = integer("fetched");
    if (!code || !name || !url || !sha || sha->empty() || !size || *size < 0 || *size > maxPackage_ ||
        !fetched)
        return std::nullopt;
    StoredPackage s;
    s.info = Latest{*code, cutUtf8(*name, kMaxVersionNameBytes), *url, *sha};
    s.Fetched = *fetched;
    return s;
}

void PackageStore::removeBoth() {
    // The descriptor first: without it, whatever is left of the package is no package.
    platform::removeFile(descriptorPath_);
    platform::removeFile(packagePath_);
    known_.reset();
}

void PackageStore::removeLeftovers() {
    // A write cut short (the program killed, the disk full) leaves its temporary file,
    // named after the process that wrote it; nobody else writes these files.
    std::error_code ec;
    const auto pkg = fsPath(packagePath_).filename().u8string();
    const auto desc = fsPath(descriptorPath_).filename().u8string();
    for (std::filesystem::directory_iterator it(fsPath(dir_), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().u8string();
        if (name.starts_with(pkg + u8".tmp.") || name.starts_with(desc + u8".tmp."))
            std::filesystem::remove(it->path(), ec);
    }
}

std::optional<StoredPackage> PackageStore::descriptor() {
    MutexLock lk(mu_);
    return readDescriptor();
}

Result<StoredPackage> PackageStore::keep(const Package& p, std::int64_t fetchedMs) {
    if (dir_.empty()) return fail(ErrorKind::Io, "no folder for the package");
    if (!p.bytes) return fail("no package");
    StoredPackage kept{p.info, fetchedMs};
    const std::string desc = descriptorText(kept, p.bytes->size());
    const std::string_view bytes(reinterpret_cast<const char*>(p.bytes->data()), p.bytes->size());
    MutexLock lk(mu_);
    platform::makeDirs(dir_);
    if (auto now = readDescriptor(); now && samePackage(now->info, p.info)) {
        // The same package again (fetched anew after a restart, or prepared twice): the
        // bytes are written again only when the file is not these bytes any more.
        auto onDisk = platform::readFileBytes(packagePath_, static_cast<std::uint64_t>(maxPackage_));
        if (onDisk && *onDisk == *p.bytes) {
            if (!platform::writeFileAtomicPrivate(descriptorPath_, desc))
                return fail(ErrorKind::Io, "could not write " + descriptorPath_);
            return kept;
        }
    }
    removeLeftovers();
    // No descriptor while the package is replaced, so none ever describes other bytes.
    platform::removeFile(descriptorPath_);
    known_.reset();
    if (!platform::writeFileAtomicPrivate(packagePath_, bytes)) {
        platform::removeFile(packagePath_);
        return fail(ErrorKind::Io, "could not write " + packagePath_);
    }
    if (!platform::writeFileAtomicPrivate(descriptorPath_, desc)) {
        platform::removeFile(packagePath_);
        return fail(ErrorKind::Io, "could not write " + descriptorPath_);
    }
    return kept;
}

Result<StoredCopy> PackageStore::load() {
    MutexLock lk(mu_);
    auto about = readDescriptor();
    if (!about) return fail("no package kept");
    auto bytes = platform::readFileBytes(packagePath_, static_cast<std::uint64_t>(maxPackage_));
    if (!bytes) {
        removeBoth();
        return fail("the kept package cannot be read");
    }
    if (!equalFold(sha256Hex(*bytes), about->info.SHA256)) {
        removeBoth();
        return fail("the kept package does not match its SHA-256");
    }
    // The same digest as the copy still in use: the same bytes, held once.
    if (auto shared = known_.lock(); shared && samePackage(knownAs_.info, about->info))
        return StoredCopy{*about, std::move(shared)};
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    known_ = copy;
    knownAs_ = *about;
    return StoredCopy{*about, std::move(copy)};
}

}  // namespace zs::provisioning
