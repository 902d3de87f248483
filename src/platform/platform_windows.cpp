// Windows side of the platform layer. Text crosses this boundary as UTF-8; every call
// into Windows uses the wide-character API, so a user name or folder outside the ANSI
// code page (C:\Users\Jürgen, C:\Users\Σοφία) works.
#include "platform/platform.hpp"

// The order matters here (winsock2 before windows, iphlpapi after both).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace zs::platform {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w, size_t len) {
    if (len == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

std::string narrow(const std::wstring& w) { return narrow(w.data(), w.size()); }

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle openFile(const std::wstring& path, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return UniqueHandle(nullptr);
    return UniqueHandle(h);
}

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

const char* osName() { return "windows"; }

std::optional<std::string> getEnv(const char* name) {
    std::wstring wname = widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // Zero is both "unset" and "set to the empty text"; the error code tells them apart.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring v(n, L'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (got >= n) return std::nullopt;  // grew in between; treat as unset
    v.resize(got);
    return narrow(v);
}

std::string configDir() {
    // The roaming application-data folder, as the AppData variable names it.
    if (auto a = getEnv("APPDATA"); a && !a->empty()) return *a;
    return {};
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    std::wstring w(buf, n);
    while (w.size() > 3 && isSep(w.back())) w.pop_back();  // keep "C:\" whole
    return narrow(w);
}

std::string hostName() {
    DWORD n = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, w.data(), &n)) return {};
    w.resize(n);
    return narrow(w);
}

void openBrowser(const std::string& url, std::optional<std::uint64_t>) {
    // rundll32 by its full path: CreateProcess would otherwise look in the program's own
    // folder and the current folder (typically Downloads) first.
    wchar_t sys[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring exe = std::wstring(sys, n) + L"\\rundll32.exe";
    // FileProtocolHandler takes the rest of the command line as the URL, unquoted.
    std::wstring cmd = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + widen(url);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
        return;
    // Nobody waits for the browser; only the handles are given back.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void reuseListenAddress(std::uintptr_t sock) {
    // Windows lets another program bind the same port beside a plain listener; the
    // exclusive option prevents that (and a port in TIME_WAIT is free there anyway).
    BOOL on = TRUE;
    setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

bool keepAlive(std::uintptr_t sock, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
    const SOCKET s = static_cast<SOCKET>(sock);
    const auto ms = [](std::chrono::seconds v) {
        return static_cast<ULONG>(std::max<std::int64_t>(1, v.count()) * 1000);
    };
    // One call sets the times on every Windows the program runs on; the count of probes has
    // its own option from Windows 10 1703 on (16 in Windows' own headers; mingw-w64's lack
    // the name). An older Windows refuses it and sends its fixed 10.
#ifdef TCP_KEEPCNT
    constexpr int kKeepCount = TCP_KEEPCNT;
#else
    constexpr int kKeepCount = 16;
#endif
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = ms(idle);
    vals.keepaliveinterval = ms(interval);
    DWORD returned = 0;
    bool ok =
        WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr) == 0;
    const DWORD count = static_cast<DWORD>(std::max(1, probes));
    setsockopt(s, IPPROTO_TCP, kKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
    return ok;
}

std::optional<std::uint64_t> raiseDescriptorLimit() {
    // Sockets are not counted against a per-process soft limit here.
    return std::nullopt;
}

void tuneMemory() {}

void adviseLargeBuffer(void*, std::size_t) {}

void makeDirs(const std::string& dir) {
    // New folders inherit the ACL of their parent; under %AppData% (and %TEMP%) that is
    // already the user, SYSTEM and Administrators only, the Windows form of 0700.
    std::wstring w = widen(dir);
    for (size_t i = 0; i <= w.size(); ++i) {
        if (i < w.size() && !isSep(w[i])) continue;
        std::wstring part = w.substr(0, i);
        if (part.empty() || (part.size() == 2 && part[1] == L':')) continue;  // "C:" or leading "\"
        if (part.size() > 1 && isSep(part[0]) && isSep(part[1]) &&
            std::count_if(part.begin() + 2, part.end(), isSep) < 2)
            continue;  // \\server\share is not ours to create
        DWORD attr = GetFileAttributesW(part.c_str());
        if (attr != INVALID_FILE_ATTRIBUTES) continue;
        CreateDirectoryW(part.c_str(), nullptr);
    }
}

std::optional<std::string> readFile(const std::string& path) {
    UniqueHandle h = openFile(widen(path), GENERIC_READ, OPEN_EXISTING);
    if (!h) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 || size.QuadPart > (1LL << 30))
        return std::nullopt;
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> readFileBytes(const std::string& path, std::uint64_t maxBytes) {
    UniqueHandle h = openFile(widen(path), GENERIC_READ, OPEN_EXISTING);
    if (!h) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > maxBytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    size_t got = 0;
    while (got < bytes.size()) {
        DWORD chunk = bytes.size() - got > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size() - got);
        DWORD n = 0;
        if (!ReadFile(h.get(), bytes.data() + got, chunk, &n, nullptr) || n == 0) return std::nullopt;
        got += n;
    }
    // A file that grew while read is not the file whose size was taken.
    std::uint8_t more = 0;
    DWORD n = 0;
    if (!ReadFile(h.get(), &more, 1, &n, nullptr) || n != 0) return std::nullopt;
    return bytes;
}

bool removeFile(const std::string& path) {
    std::wstring w = widen(path);
    return !w.empty() && DeleteFileW(w.c_str()) != 0;
}

bool writeFileAtomicPrivate(const std::string& path, std::string_view data) {
    std::wstring target = widen(path);
    if (target.empty()) return false;
    std::wstring tmp = target + L".tmp." + std::to_wstring(GetCurrentProcessId());
    bool ok = true;
    {
        UniqueHandle h = openFile(tmp, GENERIC_WRITE, CREATE_ALWAYS);
        if (!h) return false;
        const char* p = data.data();
        size_t left = data.size();
        while (ok && left > 0) {
            DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
            DWORD put = 0;
            if (!WriteFile(h.get(), p, chunk, &put, nullptr) || put == 0) ok = false;
            p += put;
            left -= put;
        }
        if (ok && !FlushFileBuffers(h.get())) ok = false;
    }
    if (ok && !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = false;
    if (!ok) DeleteFileW(tmp.c_str());
    return ok;
}

std::vector<NetIf> interfaces() {
    std::vector<NetIf> out;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the read; retry a few times.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.assign(size, 0);
        rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;

    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        NetIf ni;
        if (a->FriendlyName && *a->FriendlyName)
            ni.name = narrow(a->FriendlyName, wcslen(a->FriendlyName));
        else if (a->AdapterName)
            ni.name = a->AdapterName;
        ni.up = a->OperStatus == IfOperStatusUp;
        ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            IfAddr ia;
            ia.prefix = u->OnLinkPrefixLength;
            if (sa->sa_family == AF_INET &&
                u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
                std::memcpy(ia.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
            } else if (sa->sa_family == AF_INET6 &&
                       u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
                ia.v6 = true;
                std::memcpy(ia.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
            } else {
                continue;
            }
            ni.addrs.push_back(ia);
        }
        out.push_back(std::move(ni));
    }
    return out;
}

}  // namespace zs::platform
