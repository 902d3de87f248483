// The site log's store over SQLite: opening (with the damaged-file and unwritable-folder
// fallbacks), the schema and its migrations, the identity rule, and the page's queries.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "sitelog/sitelog.hpp"

namespace zs::sitelog {

namespace fs = std::filesystem;

namespace {

// Marks the file as this program's site log ("ZSLG"); a SQLite file with another value, or
// with none and tables of its own, belongs to someone else.
constexpr std::int64_t kApplicationId = 0x5A534C47;

// A change waits this long for a lock another connection holds (only ever another copy of
// the program, briefly, while it hands over to the first).
constexpr int kBusyMs = 5000;

// The schema, version by version. Each step brings a log from the version before it to its
// own; a log is opened at the newest after the steps it lacks, each in one transaction.
struct Migration {
    // The user_version a log carries once sql has run. Entries must stand in ascending order,
    // because migrate() walks them front to back and kSchemaVersion is read from the last one.
    int to;
    const char* sql;
};
// A log already at or past a step never runs it again, so a change to a table needs a new entry at
// the end; editing an old one would leave existing logs with the old shape. The words in the CHECK
// lists must match what kindText, outcomeText and namingText write, or the insert or update fails.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE site (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  naming TEXT NOT NULL CHECK (naming IN ('hotel', 'typed', 'network')),
  created_ms INTEGER NOT NULL
);
CREATE TABLE tv (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES site (id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  serial TEXT,
  maker TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  sdk INTEGER NOT NULL DEFAULT 0,
  hotel TEXT NOT NULL DEFAULT '',
  room TEXT NOT NULL DEFAULT '',
  version_name TEXT NOT NULL DEFAULT '',
  version_code INTEGER NOT NULL DEFAULT 0,
  overlay INTEGER,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX tv_by_serial ON tv (site_id, serial) WHERE serial IS NOT NULL;
CREATE INDEX tv_by_address ON tv (site_id, address);
CREATE TABLE run (
  id INTEGER PRIMARY KEY,
  tv_id INTEGER NOT NULL REFERENCES tv (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('read', 'activate')),
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  steps TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  version_before TEXT NOT NULL DEFAULT '',
  version_after TEXT NOT NULL DEFAULT '',
  package_version TEXT NOT NULL DEFAULT '',
  offline INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL DEFAULT 'running'
    CHECK (outcome IN ('running', 'done', 'failed', 'interrupted'))
);
CREATE INDEX run_by_tv ON run (tv_id, kind, started_ms);
CREATE INDEX run_running ON run (outcome) WHERE outcome = 'running';
)sql"},
    {2, R"sql(
CREATE TABLE search (
  site_id INTEGER NOT NULL REFERENCES site (id) ON DELETE CASCADE,
  ranges TEXT NOT NULL,
  last_ms INTEGER NOT NULL,
  PRIMARY KEY (site_id, ranges)
);
)sql"},
};
constexpr int kSchemaVersion = kMigrations[std::size(kMigrations) - 1].to;

// What every Sql<T> carries when it fails. The code is a SQLite result code and decides whether
// the store falls back to memory; the text is a copy, so it outlives the connection's next call.
struct Failure {
    int code = SQLITE_ERROR;
    std::string text;
};
template <class T>
using Sql = std::expected<T, Failure>;
// The value of a success that has nothing to return, so that statements without a result can use
// Sql<T> and Result<T> as well.
struct Done {};

// Must be called before anything else is done on db, since the next SQLite call replaces the
// connection's message. Without a connection only the general text for rc can be given.
Failure failureOf(sqlite3* db, int rc) { return Failure{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)}; }

// The failures that say the file cannot be kept (as opposed to a wrong call): the store goes
// on in memory after one of them.
bool storageFailure(int rc) {
    // Connections report extended codes, which hold the primary code in their low byte:
    // SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR. A lock that timed out
    // (SQLITE_BUSY) or a broken constraint is not in the list, so such a change simply fails and
    // the log stays on its file.
    switch (rc & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        default:
            return false;
    }
}

std::string reasonOf(const Failure& f) {
    const char* what = "the log file cannot be written";
    // The low byte again, so that the extended variants of a code share one wording. Codes without
    // a case, such as SQLITE_READONLY, keep the general sentence set above.
    switch (f.code & 0xff) {
        case SQLITE_FULL:
            what = "the disk is full";
            break;
        case SQLITE_IOERR:
            what = "the disk reported an error";
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            what = "the log file is damaged";
            break;
        default:
            break;
    }
    return std::string(what) + " (" + f.text + ")";
}

// Paths are UTF-8 text; std::filesystem would read a narrow string in the Windows ANSI code
// page, which mangles a user folder with letters beyond ASCII.
fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
// The reverse of u8path, again through char8_t, so that the result is UTF-8 on every platform and
// can be handed to SQLite, which expects its file names in UTF-8.
std::string fromPath(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

const char* kindText(RunKind k) { return k == RunKind::Activate ? "activate" : "read"; }
RunKind kindOf(std::string_view s) { return s == "activate" ? RunKind::Activate : RunKind::Read; }

// These words are stored in run.outcome and compared in the SQL of this file ('running', 'done',
// 'interrupted'). A changed word has to change there, in the CHECK and in outcomeOf together.
const char* outcomeText(Outcome o) {
    switch (o) {
        case Outcome::Done:
            return "done";
        case Outcome::Failed:
            return "failed";
        case Outcome::Interrupted:
            return "interrupted";
        case Outcome::Running:
            break;
    }
    return "running";
}
Outcome outcomeOf(std::string_view s) {
    if (s == "done") return Outcome::Done;
    if (s == "failed") return Outcome::Failed;
    if (s == "interrupted") return Outcome::Interrupted;
    return Outcome::Running;
}

const char* namingText(Naming n) {
    switch (n) {
        case Naming::Hotel:
            return "hotel";
        case Naming::Typed:
            return "typed";
        case Naming::Network:
            break;
    }
    return "network";
}
// Text that is neither 'hotel' nor 'typed' reads as Network, the same default namingText falls
// through to.
Naming namingOf(std::string_view s) {
    if (s == "hotel") return Naming::Hotel;
    if (s == "typed") return Naming::Typed;
    return Naming::Network;
}

// One use of a prepared statement: parameters bound in order, rows stepped, and the statement
// reset for its next use when this goes.
class Use {
   public:
    Use(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    // The reset ends the statement's hold on its transaction and lets the cached statement be run
    // again. Clearing the bindings keeps a value from one use out of the next and frees the copied
    // text. Column values must therefore be read before the Use goes.
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    template <class... A>
    Use& bind(const A&... a) {
        // The comma fold runs left to right, so the first argument gets index 1. For numbered
        // parameters the position is the number: bind(s, run, max) fills ?1, ?2 and ?3, however
        // often each appears in the SQL.
        int i = 0;
        (one(++i, a), ...);
        return *this;
    }

    // A row (true) or the end (false).
    Sql<bool> step() {
        // A failed bind is reported here instead of at bind(), so calls can be chained as
        // bind(...).run() with one check, and a statement with a missing value is never stepped.
        if (bindRc_ != SQLITE_OK) return std::unexpected(failureOf(db_, bindRc_));
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(failureOf(db_, rc));
    }
    // Runs a statement that returns no rows.
    Sql<Done> run() {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        return Done{};
    }

    // SQLite leaves the column type undefined after a value has been converted, so ask this before
    // text() or integer() reads the same column, as maybe() does.
    bool null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    std::optional<std::int64_t> maybe(int col) const {
        return null(col) ? std::nullopt : std::optional(integer(col));
    }
    std::string text(int col) const {
        // The text is fetched before its byte count, the order SQLite asks for: the fetch may
        // convert the value, and the count then fits the converted form. Using the count keeps
        // zero bytes inside the text. NULL reads as an empty string.
        const auto* p = sqlite3_column_text(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
                 : std::string();
    }

   private:
    void note(int rc) {
        // Keeps the first failure; a later bind that works must not hide it.
        if (bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    void one(int i, std::int64_t v) { note(sqlite3_bind_int64(s_, i, v)); }
    void one(int i, int v) { note(sqlite3_bind_int64(s_, i, v)); }
    void one(int i, bool v) { note(sqlite3_bind_int64(s_, i, v ? 1 : 0)); }
    void one(int i, std::nullopt_t) { note(sqlite3_bind_null(s_, i)); }
    void one(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers rely on it:
        // sawTv() and endRun() bind temporary strings that are gone by the time run() is called.
        note(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void one(int i, const std::string& v) { one(i, std::string_view(v)); }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and beats the one to string_view; the column would then get 1.
    void one(int i, const char* v) { one(i, std::string_view(v)); }
    template <class T>
    void one(int i, const std::optional<T>& v) {
        // An empty optional becomes SQL NULL, which coalesce(?, column) in sawTv() turns into
        // "keep what is stored".
        if (v)
            one(i, *v);
        else
            one(i, std::nullopt);
    }

    sqlite3* db_;
    sqlite3_stmt* s_;
    // Belongs to one Use, so a failed bind does not outlast it, although the statement itself is
    // shared.
    int bindRc_ = SQLITE_OK;
};

}  // namespace

// One connection and the statements prepared on it.
class Connection {
   public:
    static Sql<std::unique_ptr<Connection>> open(const std::string& name, int flags) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
        // Wrapped before rc is looked at, because SQLite usually hands back a handle even when
        // opening fails, and that handle must be closed too. When it could not allocate one, raw
        // is null and failureOf takes the general text.
        auto c = std::unique_ptr<Connection>(new Connection(raw));
        if (rc != SQLITE_OK) return std::unexpected(failureOf(raw, rc));
        // From here on codes carry their extended part, which is why the code in this file masks
        // them with 0xff before comparing.
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, kBusyMs);
        return c;
    }
    ~Connection() {
        // Statements go before the connection: sqlite3_close_v2 keeps a connection with
        // unfinalized statements alive in the background, and the file would then stay open, for
        // instance while it is to be renamed.
        for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }

    // The statement of sql, prepared on first use and kept.
    Sql<Use> use(const char* sql) {
        // Compares the pointer, not the characters, so sql must be a string literal or another
        // constant that lives as long as the connection. The buffer of a temporary string could be
        // reused for other text and would then find the wrong statement. Two live Uses of the same
        // pointer would share one statement and disturb each other, so let one go before asking
        // again.
        for (auto& [text, s] : stmts_)
            if (text == sql) return Sql<Use>(std::in_place, db_, s);
        sqlite3_stmt* s = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) return std::unexpected(failureOf(db_, rc));
        stmts_.emplace_back(sql, s);
        return Sql<Use>(std::in_place, db_, s);
    }

    // Statements without parameters (schema, pragmas, transaction control).
    Sql<Done> exec(const char* sql) {
        // Unlike use() and scalar(), this runs all statements in sql, separated by semicolons.
        // That is what lets a migration be one script. Rows that come back are dropped.
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return std::unexpected(failureOf(db_, rc));
        return Done{};
    }

    // The first column of the first row of a statement without parameters.
    Sql<std::string> scalar(const char* sql) {
        // Prepared and finalized on the spot, not kept, as these are questions asked once while a
        // log is opened. Only the first statement of sql is run.
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        if (rc != SQLITE_OK) return std::unexpected(failureOf(db_, rc));
        rc = sqlite3_step(s);
        std::string out;
        if (rc == SQLITE_ROW) {
            const auto* p = sqlite3_column_text(s, 0);
            if (p) out = reinterpret_cast<const char*>(p);
        }
        // The failure is taken before sqlite3_finalize, while the message still belongs to the
        // step. No row at all, or a NULL, gives an empty string and no failure.
        Sql<std::string> result = out;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) result = std::unexpected(failureOf(db_, rc));
        sqlite3_finalize(s);
        return result;
    }
    Sql<std::int64_t> number(const char* sql) {
        auto s = scalar(sql);
        if (!s) return std::unexpected(s.error());
        // Empty text, from a missing row or a NULL, reads as 0.
        return std::strtoll(s->c_str(), nullptr, 10);
    }

   private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    // Keyed by the address of the SQL text. The list is searched front to back, which is enough
    // for the few dozen statements of this file.
    std::vector<std::pair<const char*, sqlite3_stmt*>> stmts_;
};

namespace {

using Conn = Connection;

// Runs body in one write transaction; rolled back when anything in it fails.
template <class T, class F>
Sql<T> transaction(Conn& c, F& body) {
    // IMMEDIATE takes the write lock at once, so waiting for another connection happens here under
    // the busy timeout. A plain BEGIN would take it at the first write, where an upgrade from
    // reading can fail without waiting.
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    // All Uses made inside body are gone when it returns, so no statement is still active when
    // COMMIT or ROLLBACK runs.
    Sql<T> out = body(c);
    if (out)
        if (auto e = c.exec("COMMIT"); !e) out = std::unexpected(e.error());
    // SQLite rolls back by itself after some failures, such as a full disk; autocommit is then on
    // again and another ROLLBACK would only fail. After a COMMIT that failed on a lock the
    // transaction is still open, and this ends it. The result of the rollback is ignored so that
    // out keeps the first cause.
    if (!out && !sqlite3_get_autocommit(c.db())) (void)c.exec("ROLLBACK");
    return out;
}

// Brings a log at version `from` to the newest, one transaction per step.
Sql<Done> migrate(Conn& c, std::int64_t from) {
    for (const auto& m : kMigrations) {
        // From 0 both steps run; from 1 only the step to 2; from 2 none.
        if (m.to <= from) continue;
        // The tables and the two marks go into the same transaction. Were the program to stop
        // between them, the log would have tables but no application_id, and openLog() would take
        // it for another program's database.
        auto step = [&](Conn& cc) -> Sql<Done> {
            if (auto r = cc.exec(m.sql); !r) return r;
            // Pragmas take no parameters; both values are this file's own constants.
            const std::string mark = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                     "; PRAGMA user_version = " + std::to_string(m.to) + ";";
            return cc.exec(mark.c_str());
        };
        if (auto r = transaction<Done>(c, step); !r) return r;
    }
    return Done{};
}

// Runs that were running when the program last ended: nothing will end them now.
Sql<Done> markInterrupted(Conn& c) {
    // Correct only while a log is being opened, before beginRun() has added a run of this session:
    // it does not tell old runs from new ones. ended_ms stays NULL, as the time of the end is not
    // known.
    auto u = c.use("UPDATE run SET outcome = 'interrupted' WHERE outcome = 'running'");
    if (!u) return std::unexpected(u.error());
    return u->run();
}

// The result of openLog(). conn is set only with Ok. Damaged leads openFile() to move the file
// aside and start a new one; Unwritable leaves the file where it is and the store works in memory.
struct Opened {
    enum { Ok, Damaged, Unwritable } state = Ok;
    std::unique_ptr<Conn> conn;
    std::string reason;
};

Opened classify(const Failure& f) {
    const int rc = f.code & 0xff;
    // Only a file that is no database or is corrupt may be moved aside. Anything else, a lock that
    // timed out included, counts as Unwritable, so that a sound log is not renamed over a passing
    // trouble.
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) return {Opened::Damaged, nullptr, f.text};
    return {Opened::Unwritable, nullptr, reasonOf(f)};
}

// The first bytes of every SQLite database file.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

// Opens the log file at path for writing, made when missing, checked and brought to the
// current schema.
Opened openLog(const std::string& path) {
    const fs::path p = u8path(path);
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    // An empty file is let through, because SQLite takes it as a new, empty database. Other files
    // are checked here before SQLite gets to see or change them.
    if (!ec && size > 0) {
        std::ifstream in(p, std::ios::binary);
        std::string head(kMagic.size(), '\0');
        if (in.read(head.data(), static_cast<std::streamsize>(head.size())) && head != kMagic)
            return {Opened::Damaged, nullptr, "not a SQLite database"};
        // A file shorter than the 16 bytes of the header ends the read early and lands here: 10
        // bytes of text are no database either.
        if (!in) return {Opened::Damaged, nullptr, "not a SQLite database"};
    }
    if (ec) {
        // Made empty here first, so that it never exists with more than owner-only rights;
        // SQLite gives its -wal and -shm files the rights of the database file.
        std::ofstream(p, std::ios::binary | std::ios::app).close();
    }
    // Also narrows a log that already existed with wider rights. The result is not looked at; a
    // file that truly cannot be written shows itself in the checks below.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);

    auto c = Conn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!c) return classify(c.error());
    Conn& conn = **c;
    // SQLITE_OPEN_READWRITE does not fail on a write-protected file: SQLite then opens it for
    // reading only, so it has to be asked.
    if (sqlite3_db_readonly(conn.db(), "main") == 1)
        return {Opened::Unwritable, nullptr, "the log file cannot be written (read-only)"};
    auto app = conn.number("PRAGMA application_id");
    if (!app) return classify(app.error());
    auto version = conn.number("PRAGMA user_version");
    if (!version) return classify(version.error());
    auto tables = conn.number("SELECT count(*) FROM sqlite_schema");
    if (!tables) return classify(tables.error());
    // A new file has application_id 0 and no tables and passes. 0 with tables, or any other
    // foreign value, does not, and this is decided before anything is written to the database.
    if (*app != kApplicationId && (*app != 0 || *tables > 0))
        return {Opened::Damaged, nullptr, "a database of another program"};
    // Its tables may differ from what the queries here expect, so it is treated like a damaged
    // file: openFile() moves it aside, whole, and begins a new log.
    if (*version > kSchemaVersion)
        return {Opened::Damaged, nullptr,
                "made by a newer version (schema " + std::to_string(*version) + ")"};
    // A database without tables has nothing to check. For a sound one quick_check answers with the
    // single row "ok"; otherwise the first row describes a problem, and its text is cut to 200
    // bytes for the reason.
    if (*tables > 0) {
        auto check = conn.scalar("PRAGMA quick_check");
        if (!check) return classify(check.error());
        if (*check != "ok")
            return {Opened::Damaged, nullptr, "failed its integrity check: " + cutUtf8(*check, 200)};
    }
    auto journal = conn.scalar("PRAGMA journal_mode = WAL");
    if (!journal) return classify(journal.error());
    if (*journal != "wal")
        return {Opened::Unwritable, nullptr, "the log file cannot be written (no write-ahead log)"};
    // Both settings belong to the connection and are not stored in the file, so they are set at
    // every opening. foreign_keys has no effect inside a transaction and so also comes before
    // migrate(). With a write-ahead log, NORMAL keeps the file consistent after a power cut,
    // though the last commits may be missing.
    if (auto r = conn.exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON"); !r)
        return classify(r.error());
    if (auto r = migrate(conn, *version); !r) return classify(r.error());
    if (auto r = markInterrupted(conn); !r) return classify(r.error());
    return {Opened::Ok, std::move(*c), {}};
}

// "YYYYMMDD-HHMMSS" of now, in UTC.
std::string stamp() {
    using namespace std::chrono;
    // Whole seconds since the epoch; floor to days gives the date, and the rest is the time of
    // day. The fields are padded with zeros, so names made from it sort by time.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss hms(now - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// Moves the log file and its companions aside under a dated name that no file in the folder
// has yet; returns the new file name. Nothing but the log's own files is touched.
Result<std::string> moveAside(const std::string& folder, const std::string& path) {
    // Taken once, so that all tries share one time and differ only in the number: the first has
    // none, the next end in -2, -3 and so on up to -100.
    const std::string when = stamp();
    for (int n = 1; n <= 100; ++n) {
        const std::string name = std::string("site-log.damaged-") + when +
                                 (n > 1 ? "-" + std::to_string(n) : std::string()) + ".db";
        const fs::path target = u8path(folder) / u8path(name);
        std::error_code ec;
        // An error while looking counts as taken. On POSIX systems a rename replaces an existing
        // target without asking, so a name is used only when it is known to be free.
        bool taken = fs::exists(target, ec) || ec;
        for (const char* suffix : kCompanions)
            taken = taken || fs::exists(fs::path(target) += suffix, ec) || ec;
        if (taken) continue;
        // Needs the connection to the log closed, as Windows refuses to rename a file that SQLite
        // holds open. openLog() has let it go by the time it returns Damaged.
        fs::rename(u8path(path), target, ec);
        if (ec) return fail(ErrorKind::Io, ec.message());
        // The companions must leave with the file: a -wal or -journal left behind would lie beside
        // the new log under the name SQLite looks for. A failed rename here is not reported, as
        // the main file has already moved.
        for (const char* suffix : kCompanions) {
            const fs::path from = u8path(path + suffix);
            if (fs::exists(from, ec)) fs::rename(from, fs::path(target) += suffix, ec);
        }
        return name;
    }
    return fail(ErrorKind::Io, "no free name");
}

// "file:" form of a path, for SQLite's URI parameters: '/' separators, the rest escaped.
std::string fileUri(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    std::string out = "file://";
    constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes above 127 give valid indexes into kHex: the UTF-8 bytes C3 A9 become
    // %C3%A9. Escaping '?' and '#' matters most, as either would end the path, and readOnlyLog()
    // adds its own '?' parameter after it.
    for (unsigned char ch : p) {
        if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == ':') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

// A read-only view of an existing log that cannot be written, to copy into memory; nothing
// when there is none or it is not a log of ours.
std::unique_ptr<Conn> readOnlyLog(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(u8path(path), ec)) return nullptr;
    // Immutable: the folder may not even allow the lock files a reader needs.
    auto c = Conn::open(fileUri(path) + "?immutable=1",
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!c) return nullptr;
    auto app = (*c)->number("PRAGMA application_id");
    auto version = (*c)->number("PRAGMA user_version");
    // No rows are read from a log that fails this test; the store then starts with an empty log in
    // memory. An older version is accepted, since toMemory() migrates the copy.
    if (!app || !version || *app != kApplicationId || *version > kSchemaVersion) return nullptr;
    return std::move(*c);
}

// Splits "a,b,c".
std::vector<std::string> splitSteps(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Empty parts are skipped: "a,,b" gives a and b, and an empty string gives an empty list.
    while (at < s.size()) {
        std::size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// runById() reads these columns by number, so a column added or moved here has to be followed
// there.
constexpr const char* kRunColumns =
    "SELECT id, kind, outcome, started_ms, ended_ms, steps, code, message, version_before, version_after, "
    "package_version, offline FROM run WHERE id = ?";

Sql<std::optional<Run>> runById(Conn& c, std::optional<std::int64_t> id) {
    // Lets callers pass on the result of a subquery that found no run. An id without a row gives
    // the same empty answer; neither is a failure.
    if (!id) return std::nullopt;
    auto u = c.use(kRunColumns);
    if (!u) return std::unexpected(u.error());
    u->bind(*id);
    auto row = u->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    Run r;
    r.id = u->integer(0);
    r.kind = kindOf(u->text(1));
    r.outcome = outcomeOf(u->text(2));
    r.startedMs = u->integer(3);
    r.endedMs = u->maybe(4);
    r.steps = splitSteps(u->text(5));
    r.code = u->text(6);
    r.message = u->text(7);
    r.versionBefore = u->text(8);
    r.versionAfter = u->text(9);
    r.packageVersion = u->text(10);
    r.offline = u->integer(11) != 0;
    return r;
}

std::optional<std::string> bounded(const std::optional<std::string>& s, std::size_t max) {
    // Absent stays absent and does not become empty text: in sawTv() NULL keeps the stored value,
    // while an empty string replaces it.
    if (!s) return std::nullopt;
    return cutUtf8(*s, max);
}

// A failure of the call, not of the file. SQLITE_MISUSE is not among the codes of
// storageFailure(), so change() rolls back and reports it without leaving the file.
Failure misuse(std::string text) { return Failure{SQLITE_MISUSE, std::move(text)}; }

}  // namespace

// --- opening ---------------------------------------------------------------------------------

Store::Store(const std::string& folder)
    : folder_(folder), path_(fromPath(u8path(folder) / u8path(kFileName))) {
    MutexLock lock(mu_);
    // Expects mu_ to be held. A log that cannot be opened does not stop the construction: the
    // store goes on in memory, health() tells why, and takeMovedAside() tells of a file that was
    // renamed.
    openFile();
}

Status Store::checkpoint() {
    MutexLock lock(mu_);
    // A log in memory has no file to bring up to date, so this counts as success.
    if (!conn_ || memory_) return {};
    if (auto r = conn_->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
        return Error("site log: " + r.error().text);
    return {};
}

Store::~Store() {
    MutexLock lock(mu_);
    conn_.reset();  // the last connection folds the write-ahead log back into the file
}

void Store::openFile() {
    std::error_code ec;
    const fs::path dir = u8path(folder_);
    // The rights are narrowed only on a folder created here; one that already exists keeps its
    // own.
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    Opened o = openLog(path_);
    if (o.state == Opened::Damaged) {
        auto moved = moveAside(folder_, path_);
        // Noted even when the move failed; the file name is then empty. conn_ is still empty at
        // this point, so toMemory() below starts an empty log.
        movedAside_ = MovedAside{o.reason, moved ? *moved : std::string()};
        if (!moved) {
            toMemory("the log file is damaged and cannot be moved aside (" + moved.error().text + ")");
            return;
        }
        o = openLog(path_);
        // A file that is damaged again at once (another program writing there) is left alone.
        if (o.state == Opened::Damaged)
            o = {Opened::Unwritable, nullptr, "the new log file is damaged at once"};
    }
    if (o.state == Opened::Ok) {
        conn_ = std::move(o.conn);
        return;
    }
    // Set before toMemory(), which copies from conn_ and then replaces it. Null is fine and gives
    // an empty log.
    conn_ = readOnlyLog(path_);
    toMemory(o.reason);
    // The copy comes from a file that could not be updated, so runs left from the last session may
    // still say 'running' in it.
    if (conn_) (void)markInterrupted(*conn_);
}

// Goes on in memory: the rows of the current connection (when there is one) are copied into
// an in-memory database of the same schema, which takes its place.
void Store::toMemory(const std::string& reason) {
    // Tells change() that there is no further place to fall back to, and health() that the log is
    // not being kept.
    memory_ = true;
    notKept_ = reason;
    auto mem = Conn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!mem) return;  // out of memory: the old connection stays, and fails as it does
    bool copied = false;
    if (conn_) {
        // The backup copies whole pages, the header included, so application_id, user_version and
        // all row ids come along. Ids that callers already hold stay valid after the switch. The
        // source must have no write transaction open, which transaction() sees to by rolling back
        // first.
        sqlite3_backup* b = sqlite3_backup_init((*mem)->db(), "main", conn_->db(), "main");
        if (b) {
            // -1 asks for all pages in one step. Only SQLITE_DONE means a complete copy; any other
            // result leaves copied false.
            const int rc = sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
            copied = rc == SQLITE_DONE;
        }
    }
    conn_.reset();
    if (!copied) {
        // A copy that broke off may hold half of the pages, so a new, empty database is used in
        // its place. If even that cannot be opened, conn_ stays empty and calls answer "not open".
        mem = Conn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        if (!mem) return;
    }
    Conn& c = **mem;
    (void)c.exec("PRAGMA foreign_keys = ON");
    // 0 for an empty database, so it gets the whole schema; a copied older log gets just the steps
    // it lacks.
    auto version = c.number("PRAGMA user_version");
    (void)migrate(c, version ? *version : 0);
    conn_ = std::move(*mem);
}

// --- changes and queries ---------------------------------------------------------------------

template <class T, class F>
Result<T> Store::change(F&& body) {
    MutexLock lock(mu_);
    if (!conn_) return fail(ErrorKind::Io, "site log: not open");
    // body may run a second time below, on another connection. It must work only through the Conn
    // it is given and leave no effects outside the database that a repeat would double.
    Sql<T> out = transaction<T>(*conn_, body);
    // By now transaction() has undone the failed change, so the copy holds the state before it and
    // the repeat applies it once. With memory_ already set the failure is simply returned.
    if (!out && !memory_ && storageFailure(out.error().code)) {
        // The file stopped taking changes (disk full, folder made read-only, ...): what it
        // holds is carried into memory and the change made there.
        toMemory(reasonOf(out.error()));
        if (!conn_) return fail(ErrorKind::Io, "site log: out of memory");
        out = transaction<T>(*conn_, body);
    }
    if (!out) return fail(ErrorKind::Io, "site log: " + out.error().text);
    return std::move(*out);
}

template <class T, class F>
Result<T> Store::query(F&& body) const {
    MutexLock lock(mu_);
    if (!conn_) return fail(ErrorKind::Io, "site log: not open");
    Conn& c = *conn_;
    // One read transaction: the rows of one answer belong together.
    if (auto b = c.exec("BEGIN"); !b) return fail(ErrorKind::Io, "site log: " + b.error().text);
    // A plain BEGIN takes its snapshot at the first read, and later statements in body see the
    // same one. tvs() needs this, since it reads the TVs first and their runs afterwards.
    Sql<T> out = body(c);
    (void)c.exec("COMMIT");
    if (!out) return fail(ErrorKind::Io, "site log: " + out.error().text);
    return std::move(*out);
}

Result<SiteId> Store::site(const SiteName& name, std::int64_t nowMs) {
    const std::string n = cutUtf8(name.name, kMaxFieldBytes);
    if (n.empty()) return fail("site log: a site needs a name");
    return change<SiteId>([&](Conn& c) -> Sql<SiteId> {
        // An existing site keeps its naming and created_ms. As DO NOTHING may insert no row, the
        // last inserted rowid could belong to something else, so the id is looked up by name in
        // the same transaction.
        auto ins = c.use(
            "INSERT INTO site (name, naming, created_ms) VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING");
        if (!ins) return std::unexpected(ins.error());
        if (auto r = ins->bind(n, namingText(name.naming), nowMs).run(); !r)
            return std::unexpected(r.error());
        auto sel = c.use("SELECT id FROM site WHERE name = ?");
        if (!sel) return std::unexpected(sel.error());
        auto row = sel->bind(n).step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(misuse("site vanished"));
        return sel->integer(0);
    });
}

Result<bool> Store::nameAfterHotel(SiteId site, std::string_view hotel) {
    auto name = siteName(hotel, "", "0.0.0.0", 24);
    // Without a usable hotel name there is nothing to rename, and the log is not touched.
    if (!name || name->naming != Naming::Hotel) return false;
    return change<bool>([&](Conn& c) -> Sql<bool> {
        // Only a site still named after its network is renamed; a typed or hotel name stands. NOT
        // EXISTS avoids breaking the UNIQUE rule when another site already has the name: the
        // update then changes no row and the answer is false.
        auto u = c.use(
            "UPDATE site SET name = ?, naming = 'hotel' WHERE id = ? AND naming = 'network' "
            "AND NOT EXISTS (SELECT 1 FROM site WHERE name = ?)");
        if (!u) return std::unexpected(u.error());
        u->bind(name->name, site, name->name);
        if (auto x = u->run(); !x) return std::unexpected(x.error());
        return sqlite3_changes(c.db()) > 0;
    });
}

Result<TvId> Store::sawTv(SiteId site, std::string_view address, const Facts& facts, std::int64_t nowMs) {
    const std::string addr = cutUtf8(trimSpace(address), kMaxAddressBytes);
    if (addr.empty()) return fail("site log: a TV needs an address");
    std::optional<std::string> serial;
    // A serial that usableSerial() turns down is handled as if none had been read, so the TV is
    // found by its address and the value is not stored.
    if (facts.serial && usableSerial(*facts.serial))
        serial = cutUtf8(trimSpace(*facts.serial), kMaxFieldBytes);
    auto field = [](const std::optional<std::string>& s) { return bounded(s, kMaxFieldBytes); };
    std::optional<std::int64_t> overlay;
    if (facts.overlay) overlay = *facts.overlay ? 1 : 0;

    return change<TvId>([&](Conn& c) -> Sql<TvId> {
        // Returns the first column of the first row, or nothing. The statement is released on
        // return, so the same SQL can be asked again in the loop below.
        auto idWhere = [&](const char* sql, auto... args) -> Sql<std::optional<TvId>> {
            auto u = c.use(sql);
            if (!u) return std::unexpected(u.error());
            u->bind(args...);
            auto row = u->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::nullopt;
            return u->integer(0);
        };
        std::optional<TvId> id;
        if (serial) {
            auto same = idWhere("SELECT id FROM tv WHERE site_id = ? AND serial = ?", site, *serial);
            if (!same) return std::unexpected(same.error());
            id = *same;
            if (id) {
                // The TV moved here (or never left): a record of this address that never had
                // a serial was this TV before it could be read.
                for (;;) {
                    // Each pass merges one such record into the TV and deletes it, so the query
                    // finds one fewer each time and the loop ends.
                    auto other = idWhere(
                        "SELECT id FROM tv WHERE site_id = ? AND address = ? AND serial IS NULL AND id <> ?",
                        site, addr, *id);
                    if (!other) return std::unexpected(other.error());
                    if (!*other) break;
                    // The order counts. Runs are handed over first, or deleting the old record
                    // would take them along through ON DELETE CASCADE. The earlier first sighting
                    // is taken next, while the old record can still be read: 500 here and 300
                    // there leave 300.
                    for (const char* sql : {"UPDATE run SET tv_id = ?1 WHERE tv_id = ?2",
                                            "UPDATE tv SET first_seen_ms = min(first_seen_ms, (SELECT "
                                            "first_seen_ms FROM tv WHERE id = "
                                            "?2)) WHERE id = ?1",
                                            "DELETE FROM tv WHERE id = ?2"}) {
                        auto u = c.use(sql);
                        if (!u) return std::unexpected(u.error());
                        if (auto r = u->bind(*id, **other).run(); !r) return std::unexpected(r.error());
                    }
                }
            } else {
                // This serial is new to the site. A record at the address without a serial is
                // taken to be this TV and receives the serial below. A record there with another
                // serial is a different TV and is left alone, so a new one is inserted.
                auto byAddress = idWhere(
                    "SELECT id FROM tv WHERE site_id = ? AND address = ? AND serial IS NULL "
                    "ORDER BY last_seen_ms DESC, id DESC LIMIT 1",
                    site, addr);
                if (!byAddress) return std::unexpected(byAddress.error());
                id = *byAddress;
            }
        } else {
            // With no serial, the address is all there is to go by: of two records there, last
            // seen at 400 and 900, the one from 900 is taken, whether or not it has a serial.
            auto byAddress = idWhere(
                "SELECT id FROM tv WHERE site_id = ? AND address = ? ORDER BY last_seen_ms DESC, id DESC "
                "LIMIT 1",
                site, addr);
            if (!byAddress) return std::unexpected(byAddress.error());
            id = *byAddress;
        }
        if (!id) {
            // Only the required columns are given; the facts are filled in by the UPDATE below,
            // which new and known TVs share.
            auto ins =
                c.use("INSERT INTO tv (site_id, address, first_seen_ms, last_seen_ms) VALUES (?, ?, ?, ?)");
            if (!ins) return std::unexpected(ins.error());
            if (auto r = ins->bind(site, addr, nowMs, nowMs).run(); !r) return std::unexpected(r.error());
            id = sqlite3_last_insert_rowid(c.db());
        }
        // A fact that was not read this time binds NULL, and coalesce keeps the stored one, so a
        // poor reading does not erase a better one. max() keeps last_seen_ms from going back when
        // reports arrive out of order.
        auto up = c.use(
            "UPDATE tv SET address = ?, serial = coalesce(?, serial), maker = coalesce(?, maker), "
            "model = coalesce(?, model), name = coalesce(?, name), sdk = coalesce(?, sdk), "
            "hotel = coalesce(?, hotel), room = coalesce(?, room), version_name = coalesce(?, version_name), "
            "version_code = coalesce(?, version_code), overlay = coalesce(?, overlay), "
            "last_seen_ms = max(last_seen_ms, ?) WHERE id = ?");
        if (!up) return std::unexpected(up.error());
        up->bind(addr, serial, field(facts.maker), field(facts.model), field(facts.name), facts.sdk,
                 field(facts.hotel), field(facts.room), field(facts.versionName), facts.versionCode, overlay,
                 nowMs, *id);
        if (auto r = up->run(); !r) return std::unexpected(r.error());
        return *id;
    });
}

Result<RunId> Store::beginRun(TvId tv, RunKind kind, std::int64_t startedMs, std::string_view versionBefore) {
    const std::string before = cutUtf8(versionBefore, kMaxFieldBytes);
    return change<RunId>([&](Conn& c) -> Sql<RunId> {
        // The new run takes outcome 'running', an empty step list and no end time from the column
        // defaults. A tv id that is not in the log breaks the foreign key and fails.
        auto u = c.use("INSERT INTO run (tv_id, kind, started_ms, version_before) VALUES (?, ?, ?, ?)");
        if (!u) return std::unexpected(u.error());
        if (auto r = u->bind(tv, kindText(kind), startedMs, before).run(); !r)
            return std::unexpected(r.error());
        return sqlite3_last_insert_rowid(c.db());
    });
}

Status Store::moveRun(RunId run, TvId tv) {
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        auto u = c.use("UPDATE run SET tv_id = ? WHERE id = ?");
        if (!u) return std::unexpected(u.error());
        return u->bind(tv, run).run();
    });
    if (!r) return r.error();
    return std::nullopt;
}

Status Store::noteBefore(RunId run, std::string_view versionBefore) {
    const std::string before = cutUtf8(versionBefore, kMaxFieldBytes);
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        // A run that has ended keeps its record: the update then matches no row, and the call
        // still succeeds.
        auto u = c.use("UPDATE run SET version_before = ? WHERE id = ? AND outcome = 'running'");
        if (!u) return std::unexpected(u.error());
        return u->bind(before, run).run();
    });
    if (!r) return r.error();
    return std::nullopt;
}

Status Store::reached(RunId run, std::string_view step) {
    std::string s = cutUtf8(trimSpace(step), kMaxStepBytes);
    // Done before the step is stored, since splitSteps() would otherwise read "a,b" back as two
    // steps.
    std::replace(s.begin(), s.end(), ',', ' ');  // the separator of the stored list
    if (s.empty()) return Error("site log: a step needs a name");
    // With steps 'connect,read', the search text is ',connect,read,': ',read,' is found and not
    // added again, while ',con,' is not found and would be, because the commas force whole names
    // to match. The cast to BLOB counts bytes, not characters. A repeated step, a full list or a
    // run that has ended changes nothing and still counts as success.
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        // Each step once, and the list bounded.
        auto u = c.use(
            "UPDATE run SET steps = CASE WHEN steps = '' THEN ?1 ELSE steps || ',' || ?1 END "
            "WHERE id = ?2 AND outcome = 'running' AND instr(',' || steps || ',', ',' || ?1 || ',') = 0 "
            "AND length(CAST(steps AS BLOB)) + 1 + length(CAST(?1 AS BLOB)) <= ?3");
        if (!u) return std::unexpected(u.error());
        return u->bind(s, run, static_cast<std::int64_t>(kMaxStepsBytes)).run();
    });
    if (!r) return r.error();
    return std::nullopt;
}

Status Store::endRun(RunId run, const RunEnd& end) {
    // Running and Interrupted are no results a caller may give; 'interrupted' is written by
    // markInterrupted() alone.
    if (end.outcome != Outcome::Done && end.outcome != Outcome::Failed)
        return Error("site log: a run ends done or failed");
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        auto u = c.use(
            "UPDATE run SET outcome = ?, ended_ms = ?, code = ?, message = ?, version_after = ?, "
            "package_version = ?, offline = ? WHERE id = ? AND outcome = 'running'");
        if (!u) return std::unexpected(u.error());
        u->bind(outcomeText(end.outcome), end.endedMs, cutUtf8(end.code, kMaxCodeBytes),
                cutUtf8(end.message, kMaxMessageBytes), cutUtf8(end.versionAfter, kMaxFieldBytes),
                cutUtf8(end.packageVersion, kMaxFieldBytes), end.offline, run);
        if (auto x = u->run(); !x) return x;
        // The WHERE clause lets a run end once. A second end, or an unknown id, matches no row and
        // is reported as a failure, unlike in reached() and noteBefore().
        if (sqlite3_changes(c.db()) == 0)
            return std::unexpected(misuse("no running run " + std::to_string(run)));
        return Done{};
    });
    if (!r) return r.error();
    return std::nullopt;
}

Result<std::vector<SiteSummary>> Store::sites() const {
    return query<std::vector<SiteSummary>>([&](Conn& c) -> Sql<std::vector<SiteSummary>> {
        // The inner query gives each TV the outcome of its latest activation as st, so a TV counts
        // once however many runs it has. A site without TVs still yields a row, with t.id NULL:
        // count() skips it, and coalesce turns the empty sums into 0. A TV with st NULL has never
        // been activated.
        auto u = c.use(R"sql(
SELECT s.id, s.name, s.naming, count(t.id),
       coalesce(sum(t.st = 'done'), 0), coalesce(sum(t.st = 'failed'), 0),
       coalesce(sum(t.st = 'interrupted'), 0), coalesce(sum(t.st = 'running'), 0),
       coalesce(sum(t.id IS NOT NULL AND t.st IS NULL), 0),
       max(t.last_seen_ms),
       (SELECT max(max(r.started_ms, coalesce(r.ended_ms, 0)))
          FROM run r JOIN tv u ON u.id = r.tv_id WHERE u.site_id = s.id)
FROM site s
LEFT JOIN (SELECT tv.id, tv.site_id, tv.last_seen_ms,
                  (SELECT outcome FROM run WHERE run.tv_id = tv.id AND run.kind = 'activate'
                    ORDER BY started_ms DESC, id DESC LIMIT 1) AS st
             FROM tv) t ON t.site_id = s.id
GROUP BY s.id)sql");
        if (!u) return std::unexpected(u.error());
        std::vector<SiteSummary> out;
        for (;;) {
            auto row = u->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            SiteSummary s;
            s.id = u->integer(0);
            s.name = u->text(1);
            s.naming = namingOf(u->text(2));
            s.tvs = u->integer(3);
            s.ready = u->integer(4);
            s.failed = u->integer(5);
            s.interrupted = u->integer(6);
            s.running = u->integer(7);
            s.neverActivated = u->integer(8);
            // The last work is the later of the newest sighting (9) and the newest start or end of
            // a run (10). Either may be NULL, and for a site with no TVs both are, which leaves
            // lastWorkMs empty.
            for (int col : {9, 10})
                if (auto v = u->maybe(col); v && (!s.lastWorkMs || *v > *s.lastWorkMs)) s.lastWorkMs = v;
            out.push_back(std::move(s));
        }
        std::stable_sort(out.begin(), out.end(), [](const SiteSummary& a, const SiteSummary& b) {
            // An empty optional compares less than any value, so with > it goes to the end. Equal
            // times put the site with the higher id first.
            if (a.lastWorkMs != b.lastWorkMs) return a.lastWorkMs > b.lastWorkMs;  // none sorts last
            return a.id > b.id;
        });
        return out;
    });
}

Result<std::vector<TvRecord>> Store::tvs(SiteId site) const {
    return query<std::vector<TvRecord>>([&](Conn& c) -> Sql<std::vector<TvRecord>> {
        // A TV with the ids of the runs it still needs; the runs themselves are loaded after the
        // list has been read to its end.
        struct Row {
            TvRecord tv;
            std::optional<std::int64_t> lastRun, lastActivation;
        };
        std::vector<Row> rows;
        {
            auto u = c.use(R"sql(
SELECT t.id, t.address, coalesce(t.serial, ''), t.maker, t.model, t.name, t.sdk, t.hotel, t.room,
       t.version_name, t.version_code, t.overlay, t.first_seen_ms, t.last_seen_ms,
       (SELECT id FROM run WHERE tv_id = t.id ORDER BY started_ms DESC, id DESC LIMIT 1),
       (SELECT id FROM run WHERE tv_id = t.id AND kind = 'activate' ORDER BY started_ms DESC, id DESC LIMIT 1),
       (SELECT min(ended_ms) FROM run WHERE tv_id = t.id AND kind = 'activate' AND outcome = 'done'),
       (SELECT max(ended_ms) FROM run WHERE tv_id = t.id AND kind = 'activate' AND outcome = 'done')
FROM tv t WHERE t.site_id = ? ORDER BY t.first_seen_ms, t.id)sql");
            if (!u) return std::unexpected(u.error());
            u->bind(site);
            for (;;) {
                auto row = u->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                Row r;
                TvRecord& t = r.tv;
                t.id = u->integer(0);
                t.address = u->text(1);
                t.serial = u->text(2);
                t.maker = u->text(3);
                t.model = u->text(4);
                t.name = u->text(5);
                t.sdk = u->integer(6);
                t.hotel = u->text(7);
                t.room = u->text(8);
                t.versionName = u->text(9);
                t.versionCode = u->integer(10);
                if (auto o = u->maybe(11)) t.overlay = *o != 0;
                t.firstSeenMs = u->integer(12);
                t.lastSeenMs = u->integer(13);
                // Ids from the subqueries, NULL when there is no such run. Equal start times are
                // settled by the higher id, the run added later.
                r.lastRun = u->maybe(14);
                r.lastActivation = u->maybe(15);
                t.firstSetUpMs = u->maybe(16);
                t.lastSetUpMs = u->maybe(17);
                rows.push_back(std::move(r));
            }
        }
        std::vector<TvRecord> out;
        out.reserve(rows.size());
        for (auto& r : rows) {
            auto last = runById(c, r.lastRun);
            if (!last) return std::unexpected(last.error());
            r.tv.lastRun = std::move(*last);
            // Often the latest run is the activation, and one lookup serves for both. For a TV
            // without runs both ids are empty, so lastActivation stays empty and the state becomes
            // NeverActivated.
            if (r.lastActivation == r.lastRun) {
                r.tv.lastActivation = r.tv.lastRun;
            } else {
                auto act = runById(c, r.lastActivation);
                if (!act) return std::unexpected(act.error());
                r.tv.lastActivation = std::move(*act);
            }
            if (!r.tv.lastActivation) {
                r.tv.state = TvState::NeverActivated;
            } else {
                switch (r.tv.lastActivation->outcome) {
                    case Outcome::Done:
                        r.tv.state = TvState::Ready;
                        break;
                    case Outcome::Failed:
                        r.tv.state = TvState::Failed;
                        break;
                    case Outcome::Interrupted:
                        r.tv.state = TvState::Interrupted;
                        break;
                    case Outcome::Running:
                        r.tv.state = TvState::Running;
                        break;
                }
            }
            out.push_back(std::move(r.tv));
        }
        return out;
    });
}

Status Store::forgetSite(SiteId site) {
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        // Children go before parents, so the rows are removed without leaning on the cascade and
        // no foreign key is broken on the way. One transaction holds all four: a failure in any of
        // them leaves the site whole.
        for (const char* sql : {"DELETE FROM run WHERE tv_id IN (SELECT id FROM tv WHERE site_id = ?)",
                                "DELETE FROM tv WHERE site_id = ?", "DELETE FROM search WHERE site_id = ?",
                                "DELETE FROM site WHERE id = ?"}) {
            auto u = c.use(sql);
            if (!u) return std::unexpected(u.error());
            if (auto x = u->bind(site).run(); !x) return x;
        }
        return Done{};
    });
    if (!r) return r.error();
    return std::nullopt;
}

Status Store::searched(SiteId site, std::string_view ranges, std::int64_t nowMs) {
    const std::string text = cutUtf8(trimSpace(ranges), kMaxSearchBytes);
    // Nothing to remember is not a failure, unlike an empty address in sawTv().
    if (text.empty()) return std::nullopt;
    auto r = change<Done>([&](Conn& c) -> Sql<Done> {
        // Repeating a search moves it to the front by its new time and does not add a second row,
        // as the site and the ranges together are the primary key.
        auto u = c.use(
            "INSERT INTO search (site_id, ranges, last_ms) VALUES (?, ?, ?) "
            "ON CONFLICT (site_id, ranges) DO UPDATE SET last_ms = excluded.last_ms");
        if (!u) return std::unexpected(u.error());
        if (auto x = u->bind(site, text, nowMs).run(); !x) return x;
        // Only the newest few are kept.
        auto d = c.use(
            "DELETE FROM search WHERE site_id = ?1 AND ranges NOT IN "
            "(SELECT ranges FROM search WHERE site_id = ?1 ORDER BY last_ms DESC, rowid DESC LIMIT ?2)");
        if (!d) return std::unexpected(d.error());
        // Runs after the insert and in the same transaction, so the search just made takes part in
        // the choice and the list is not seen over its limit.
        return d->bind(site, static_cast<std::int64_t>(kKeptSearches)).run();
    });
    if (!r) return r.error();
    return std::nullopt;
}

Result<std::vector<std::string>> Store::searches(SiteId site) const {
    return query<std::vector<std::string>>([&](Conn& c) -> Sql<std::vector<std::string>> {
        // Same order as the trimming in searched(), so the list starts with the searches that
        // would be kept longest.
        auto u = c.use("SELECT ranges FROM search WHERE site_id = ? ORDER BY last_ms DESC, rowid DESC");
        if (!u) return std::unexpected(u.error());
        u->bind(site);
        std::vector<std::string> out;
        for (;;) {
            auto row = u->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out.push_back(u->text(0));
        }
        return out;
    });
}

Health Store::health() const {
    MutexLock lock(mu_);
    // memory_ and notKept_ are set together in toMemory(), so under the lock the two always fit
    // each other.
    return Health{!memory_, notKept_};
}

std::optional<MovedAside> Store::takeMovedAside() {
    MutexLock lock(mu_);
    // Hands the notice out once; a second call gets nothing, so the same moved file is not
    // announced twice.
    return std::exchange(movedAside_, std::nullopt);
}

// The words given out for kinds and outcomes are the ones stored in the log, so changing them in
// kindText or outcomeText changes both.
const char* toText(RunKind kind) { return kindText(kind); }
const char* toText(Outcome outcome) { return outcomeText(outcome); }
const char* toText(TvState state) {
    switch (state) {
        case TvState::Running:
            return "running";
        case TvState::Ready:
            return "ready";
        case TvState::Failed:
            return "failed";
        case TvState::Interrupted:
            return "interrupted";
        case TvState::NeverActivated:
            break;
    }
    // NeverActivated leaves the switch and ends here. It has no counterpart in run.outcome, as it
    // stands for the absence of an activation.
    return "never";
}

}  // namespace zs::sitelog
