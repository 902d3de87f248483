#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"

extern char** environ;

namespace zs::platform {

const char* osName() { return "linux"; }

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string configDir() {
    if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') return *x;
    if (auto h = getEnv("HOME"); h && !h->empty()) return *h + "/.config";
    return {};
}

std::string tempDir() {
    if (auto t = getEnv("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf);
}

void openBrowser(const std::string& url, std::optional<std::uint64_t> descriptorLimit) {
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return;
    // The browser helper must not write into our (absent) console.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A shell starts xdg-open in the background and ends at once, so it is reaped here
    // without waiting for the browser, and xdg-open, whose parent is then gone, leaves
    // no zombie behind. The address is the shell's first argument, never its script. The
    // shell first lowers the soft descriptor limit back to the one the program started
    // with: the browser it may start has no use for ours.
    std::string script = "xdg-open \"$1\" &";
    if (descriptorLimit)
        script = "ulimit -Sn " + std::to_string(*descriptorLimit) + " 2>/dev/null; " + script;
    std::string sh = "sh", dashC = "-c", name = "zandolin-setup";
    char* argv[] = {sh.data(), dashC.data(), script.data(), name.data(), const_cast<char*>(url.c_str()),
                    nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

void reuseListenAddress(std::uintptr_t sock) {
    // A port left in TIME_WAIT by an earlier run may be bound again at once.
    int one = 1;
    setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool keepAlive(std::uintptr_t sock, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
    const int fd = static_cast<int>(sock);
    const int on = 1;
    const int idleS = static_cast<int>(std::max<std::int64_t>(1, idle.count()));
    const int intervalS = static_cast<int>(std::max<std::int64_t>(1, interval.count()));
    const int count = std::max(1, probes);
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 && ok;
    return ok;
}

std::optional<std::uint64_t> raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return std::nullopt;
    const rlim_t start = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(start);
}

void tuneMemory() {
#if defined(__GLIBC__)
    // glibc's own threshold rises to the size of the largest block freed, after which the
    // next package comes from a thread's arena and its pages stay with the process.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void adviseLargeBuffer(void* p, std::size_t n) {
#if defined(MADV_HUGEPAGE)
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0) return;
    const auto page = static_cast<std::uintptr_t>(size);
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p(dir);
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
        ::mkdir(cur.c_str(), 0700);
    }
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return ss.str();
}

std::optional<std::vector<std::uint8_t>> readFileBytes(const std::string& path, std::uint64_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
        std::vector<std::uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t got = 0;
        bool ok = true;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;  // shorter than its size said: changed while read
                break;
            }
            got += static_cast<size_t>(n);
        }
        // A file that grew while read is not the file whose size was taken.
        std::uint8_t more = 0;
        if (ok && ::read(fd, &more, 1) == 0) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool writeFileAtomicPrivate(const std::string& path, std::string_view data) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // an old temporary file may have had other bits
    const char* p = data.data();
    size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::vector<NetIf> interfaces() {
    std::vector<NetIf> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    auto find = [&](const char* name) -> NetIf& {
        for (auto& i : out)
            if (i.name == name) return i;
        out.push_back(NetIf{});
        out.back().name = name;
        return out.back();
    };
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        NetIf& ni = find(a->ifa_name);
        ni.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (!a->ifa_addr) continue;
        IfAddr ia;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            std::memcpy(ia.bytes.data(), &sin->sin_addr, 4);
            if (a->ifa_netmask) {
                auto* m = reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
                ia.prefix = __builtin_popcount(m->sin_addr.s_addr);
            }
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            ia.v6 = true;
            std::memcpy(ia.bytes.data(), &sin6->sin6_addr, 16);
            if (a->ifa_netmask) {
                auto* m = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask);
                int bits = 0;
                for (int i = 0; i < 16; ++i) bits += __builtin_popcount(m->sin6_addr.s6_addr[i]);
                ia.prefix = bits;
            }
        } else {
            continue;
        }
        ni.addrs.push_back(ia);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace zs::platform
