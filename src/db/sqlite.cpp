/*
 * Wraps the SQLite C API in move-only owners. A Connection holds the handle; each Statement keeps
 * a pointer back to it for error texts; Transaction and Savepoint send their SQL through it and
 * undo their work in destructors unless committed or released. Failures carry SQLite's own
 * message, read from the connection right after the failing call. Column readers check the storage
 * class before reading, so SQLite never converts a value on the fly.
 */
#include "db/sqlite.h"

#include "core/text.h"

#include <fmt/format.h>

namespace corvalt::db {

Result<Connection> Connection::open(const std::string& path) {
    // The path reaches SQLite as a C string, so an embedded nul would silently cut it short; such
    // a path is refused before opening.
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return fail(fmt::format("nul byte found in provided data at position: {}", nul));
    sqlite3* raw = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // sqlite3_open_v2 can hand back a handle even when it fails. The message is read from that
    // handle when there is one, and the handle is then closed; closing a null handle does nothing.
    if (rc != SQLITE_OK) {
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close(raw);
        return fail(std::move(text));
    }
    Connection conn(raw);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // close_v2 lets the old handle linger until its statements are finalized, rather than
        // failing while any remain.
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

Status Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message filled in by sqlite3_exec is preferred; it must be freed with sqlite3_free,
        // which accepts null.
        std::string text = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return fail(std::move(text));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed explicitly, so the view need not be nul-terminated; with no tail
    // pointer, only the first statement in sql is compiled.
    int rc =
        sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(conn.last_error());
    }
    return Statement(conn, raw);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return fail(conn_->last_error());
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(conn_->last_error());
    return {};
}

Status Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(conn_->last_error());
    return {};
}

Status Statement::bind_all(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (auto r = bind(static_cast<int>(i + 1), texts[i]); !r) return r;
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(conn_->last_error());
}

Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    // Bindings are cleared as well, so a reused statement must be bound again; a parameter left
    // unbound reads as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

namespace {
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}
}  // namespace

std::string Statement::wrong_type(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return fmt::format("Invalid column type {} at index: {}, name: {}",
                       type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "");
}

Result<std::string> Statement::text(int col) const {
    // Checking the type first keeps sqlite3_column_text from turning a number into text. The byte
    // count is used so that embedded nul bytes survive, and the result must still be valid UTF-8.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(wrong_type(col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    if (!is_valid_utf8(out))
        return fail(fmt::format("Could not convert column {} to text: invalid UTF-8", col));
    return out;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    // Only NULL becomes an empty optional; an INTEGER or other non-text value still fails through
    // text.
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::integer(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(wrong_type(col));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<double> Statement::real(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    return fail(wrong_type(col));
}

Result<Transaction> Transaction::begin(Connection& conn, const char* begin_sql) {
    if (auto r = conn.exec(begin_sql); !r) return fail(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
    // The check skips the ROLLBACK when SQLite has already ended the transaction, for instance
    // after an error that rolls back on its own.
    if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
    auto r = conn_->exec("COMMIT");
    if (!r) {
        if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
        conn_ = nullptr;
        return r;
    }
    conn_ = nullptr;
    return {};
}

Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
    if (auto r = conn.exec("SAVEPOINT " + name); !r) return fail(r.error());
    return Savepoint(conn, std::move(name));
}

Savepoint::~Savepoint() {
    if (conn_) {
        (void)conn_->exec("ROLLBACK TO " + name_);
        (void)conn_->exec("RELEASE " + name_);
    }
}

Status Savepoint::release() {
    auto r = conn_->exec("RELEASE " + name_);
    // After a failed RELEASE, conn_ stays set, so the destructor still rolls the savepoint back.
    if (!r) return r;
    conn_ = nullptr;
    return {};
}


}  // namespace corvalt::db
