// A thin RAII layer over the SQLite C API. Every call answers the database's own message
// text on failure, because that text is what the interface shows to the user. Column reads
// are strict about storage classes: a REAL where an INTEGER belongs, or a NULL, is an error
// rather than a silent conversion, so a damaged row fails its query instead of lying.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace corvalt::db {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}

class Connection {
  public:
    // Read-write, create, URI, no SQLite mutex (the owner's lock serialises all use),
    // extended result codes, busy time-out 5000 ms.
    static Result<Connection> open(const std::string& path);

    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    std::string last_error() const;
    // Runs one or more statements separated by semicolons.
    Status exec(const std::string& sql);
    std::int64_t changes() const;
    bool in_transaction() const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    static Result<Statement> prepare(Connection& conn, std::string_view sql);

    Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) {
        other.stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Status bind(int index, std::string_view text);
    Status bind(int index, std::int64_t value);
    Status bind(int index, double value);
    Status bind_all(const std::vector<std::string>& texts);

    // True while a row is available, false when done.
    Result<bool> step();
    // Steps a statement that returns no rows to its end.
    Status run();
    void reset();
    int column_count() const { return sqlite3_column_count(stmt_); }
    sqlite3_stmt* handle() const { return stmt_; }

    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    Result<std::int64_t> integer(int col) const;
    // A REAL, or an INTEGER converted.
    Result<double> real(int col) const;

  private:
    Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
    std::string wrong_type(int col) const;
    Connection* conn_;
    sqlite3_stmt* stmt_;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Transaction {
  public:
    static Result<Transaction> begin(Connection& conn, const char* begin_sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    // On a failed COMMIT that leaves the connection inside the transaction, rolls back.
    Status commit();

  private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// A named savepoint: works both inside an open transaction and on its own (then it acts
// as a transaction), so a schema step can be atomic whether or not its caller wrapped it.
class Savepoint {
  public:
    static Result<Savepoint> begin(Connection& conn, std::string name);
    Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)) {
        other.conn_ = nullptr;
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    Status release();

  private:
    Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
    Connection* conn_;
    std::string name_;
};


}  // namespace corvalt::db
