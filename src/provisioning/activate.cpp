#include "provisioning/activate.hpp"

#include <exception>
#include <thread>

#include "provisioning/device.hpp"
#include "provisioning/feed.hpp"
#include "provisioning/jobs.hpp"

namespace zs::provisioning {
namespace {

const std::string kApp = kAppPackage;

// The connection is closed on every way out, after the job's last mutation.
struct CloseAtEnd {
    adb::Conn& conn;
    ~CloseAtEnd() { conn.Close(); }
};

std::string lastLine(const std::string& out) {
    std::string t = trimSpace(out);
    auto nl = t.rfind('\n');
    return trimSpace(nl == std::string::npos ? t : t.substr(nl + 1));
}

// Everything after jobReset.
void run(const std::string& ip, bool infoOnly) {
    auto conn = connect(ip);
    if (!conn) {
        setJob(ip, jobFail(conn.error()));
        return;
    }
    adb::Conn& c = **conn;
    CloseAtEnd closer{c};

    auto first = std::make_shared<const TV>(readInfo(c, ip));
    setJob(ip, jobAttach(first));
    if (infoOnly) {
        setJob(ip, jobInfo());
        return;
    }
    if (first->SDK >= 1 && first->SDK <= 22) {
        setJob(ip, jobFail(Error("ANDROID_TOO_OLD")));
        return;
    }
    auto latest = latestInfo();
    if (!latest) {
        setJob(ip, jobFail(Error("NO_INTERNET: " + latest.error().text)));
        return;
    }

    bool updated = false;
    if (!first->Installed || first->VersionCode < latest->VersionCode) {
        setJob(ip, jobDownload());
        auto pkg = latestAPK([&ip](double f) { setJob(ip, jobProgress(f)); });
        if (!pkg) {
            setJob(ip, jobFail(pkg.error()));
            return;
        }
        setJob(ip, jobInstall());
        auto res = c.Install(*pkg->bytes, [&ip](double f) { setJob(ip, jobProgress(f)); });
        if (res.err || res.output.find("Success") == std::string::npos) {
            std::string why = trimSpace(res.output);
            if (why.empty() && res.err) why = res.err->text;
            setJob(ip, jobFail(Error("INSTALL_FAILED: " + why)));
            return;
        }
        updated = true;
    }

    setJob(ip, jobPermission());
    if (first->SDK == 0 || first->SDK > 28) {
        c.Shell("appops set " + kApp + " SYSTEM_ALERT_WINDOW allow");
        c.Shell("appops write-settings");
    }
    setJob(ip, jobOpen());
    openApp(c);
    auto second = std::make_shared<const TV>(readInfo(c, ip));
    setJob(ip, jobDone(second, updated));
}

// A job must always end, or the page waits forever and the idle exit never comes.
void runGuarded(const std::string& ip, bool infoOnly) {
    try {
        run(ip, infoOnly);
    } catch (const std::exception& e) {
        setJob(ip, jobFail(Error(std::string("internal error: ") + e.what())));
    } catch (...) {
        setJob(ip, jobFail(Error("internal error")));
    }
}

}  // namespace

std::string errCode(const Error& err) {
    if (err.is(ErrorKind::Refused)) return "REFUSED";
    if (err.is(ErrorKind::Unauthorized)) return "UNAUTHORIZED";
    return err.text;
}

Result<adb::ConnPtr> connect(const std::string& ip) {
    auto key = adb::LoadKey();
    if (!key) return std::unexpected(key.error());
    return adb::Dial(ip, *key, [ip] { setJob(ip, jobPrompt()); }, kPromptTimeout);
}

bool plainComponent(std::string_view line) {
    std::string_view prefix = "app.zandolin/";
    if (line.size() <= prefix.size() || line.substr(0, prefix.size()) != prefix) return false;
    for (char c : line.substr(prefix.size())) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '$';
        if (!ok) return false;
    }
    return true;
}

void openApp(adb::Conn& conn) {
    for (const char* category : {"android.intent.category.LEANBACK_LAUNCHER", "android.intent.category.LAUNCHER"}) {
        std::string line =
            lastLine(conn.Shell(std::string("cmd package resolve-activity --brief -c ") + category + " " + kApp).output);
        if (!plainComponent(line)) continue;
        if (conn.Shell("am start -n " + line).output.find("Error") == std::string::npos) return;
    }
    conn.Shell("monkey -p " + kApp + " 1");
}

void activate(const std::string& ip, bool infoOnly) {
    setJob(ip, jobReset());
    runGuarded(ip, infoOnly);
}

bool startActivation(const std::string& ip, bool infoOnly) {
    if (!registry().claim(ip)) return false;
    try {
        std::thread([ip, infoOnly] { runGuarded(ip, infoOnly); }).detach();
    } catch (const std::exception& e) {
        setJob(ip, jobFail(Error(std::string("internal error: ") + e.what())));
    }
    return true;
}

}  // namespace zs::provisioning
