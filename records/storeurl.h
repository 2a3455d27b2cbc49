#pragma once

// Where records go: an SQLite file (the embedded store, by default in the user's data
// folder) or a PostgreSQL server that the stations of a plant share.
//
//   sqlite:PATH
//   postgresql://user@host[:port]/dbname      (postgres:// too; user may be left out)
//
// A password never stands in the URL, where the process list and the shell history would
// show it: libpq takes it from PGPASSWORD or the password file (~/.pgpass,
// %APPDATA%\postgresql\pgpass.conf).

#include <QString>

#include <optional>

namespace k3vm5td::records {

// The environment variable that names the store when --db does not.
inline constexpr char kStoreEnvironment[] = "K3VM5TD_DB";
inline constexpr int kPostgresDefaultPort = 5432;

enum class StoreType {
    Sqlite,
    Postgres,
};

struct StoreUrl {
    StoreType type = StoreType::Sqlite;
    QString path; // SQLite: the file
    // PostgreSQL; an empty user is libpq's default (the login name).
    QString user;
    QString host;
    int port = kPostgresDefaultPort;
    QString database;

    bool isServer() const { return type == StoreType::Postgres; }
    // The URL as a user may see it: never with a password (there is none to show).
    QString display() const;
    bool operator==(const StoreUrl&) const = default;
};

enum class UrlProblem {
    None,
    Empty,
    UnknownScheme, // neither sqlite: nor postgresql://
    NoPath,        // sqlite: without a file
    HasPassword,   // user:password@ in the URL
    NoHost,
    NoDatabase,
    BadPort,   // not 1..65535
    Malformed, // not a URL, or more than user, host, port and database (a query, ...)
};

std::optional<StoreUrl> parseStoreUrl(const QString& text, UrlProblem& why);

// The embedded store: records.sqlite in the data folder of the project's programs,
// ~/.local/share/k3vm5td (or $XDG_DATA_HOME/k3vm5td) on Linux, %LOCALAPPDATA%\k3vm5td on
// Windows. Every program of the project (the CLI, a station window) finds the same file,
// whatever application name it sets. It is also where records wait that a server did not
// take.
QString defaultStorePath();
StoreUrl defaultStore();

// The store a command uses: the --db value when given (option), else K3VM5TD_DB when set
// and not empty, else the embedded store. source says which it was, for messages.
enum class StoreSource {
    Option,
    Environment,
    Default,
};
std::optional<StoreUrl> chooseStore(const std::optional<QString>& option, UrlProblem& why,
                                    StoreSource* source = nullptr);

} // namespace k3vm5td::records
