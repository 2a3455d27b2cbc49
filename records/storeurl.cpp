/*
 * Turns the text of a store URL into a StoreUrl and picks the store a command uses. parseStoreUrl
 * decides by scheme: after sqlite: the rest is the file path, while a postgres URL is first
 * screened in its raw text for a password and a bad port, then parsed by QUrl in parsePostgres.
 * chooseStore tries the option first, then the environment variable, then the embedded store in
 * the generic data folder. display() writes a StoreUrl back as text.
 */
#include "records/storeurl.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

namespace k3vm5td::records {

namespace {

const QString kSqliteScheme = QStringLiteral("sqlite:");
const QString kStoreFolder = QStringLiteral("k3vm5td");
const QString kStoreFile = QStringLiteral("records.sqlite");

std::optional<StoreUrl> fail(UrlProblem& why, UrlProblem problem) {
    why = problem;
    return std::nullopt;
}

std::optional<StoreUrl> parsePostgres(const QString& text, UrlProblem& why) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return fail(why, UrlProblem::Malformed);
    // Checked first: whatever else is wrong, a password must not be taken from here.
    if (!url.password(QUrl::FullyDecoded).isEmpty() ||
        url.userInfo(QUrl::FullyEncoded).contains(QLatin1Char(':')))
        return fail(why, UrlProblem::HasPassword);
    // A query such as ?sslmode=require would carry connection settings that StoreUrl has no field
    // for, so it is refused rather than dropped.
    if (url.hasQuery() || url.hasFragment())
        return fail(why, UrlProblem::Malformed);
    StoreUrl s;
    s.type = StoreType::Postgres;
    s.user = url.userName(QUrl::FullyDecoded);
    s.host = url.host(QUrl::FullyDecoded);
    if (s.host.isEmpty())
        return fail(why, UrlProblem::NoHost);
    // -1: none given (portTextIsBad() has refused 0 and anything past 65535).
    if (const int port = url.port(); port > 0)
        s.port = port;
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return fail(why, UrlProblem::NoDatabase);
    // A database name is a single path segment: "/a/b" is Malformed, not a database "a/b".
    if (path.contains(QLatin1Char('/')))
        return fail(why, UrlProblem::Malformed);
    s.database = path;
    why = UrlProblem::None;
    return s;
}

// The port as the user wrote it: QUrl says only "invalid" for "host:99999" or "host:x".
bool portTextIsBad(const QString& text) {
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    // Without '@' the host starts right after "://". With '@' it starts after the first '@',
    // wherever that falls in the text.
    const qsizetype hostStart = at >= 0 ? at + 1 : text.indexOf(QStringLiteral("://")) + 3;
    const qsizetype slash = text.indexOf(QLatin1Char('/'), hostStart);
    const QString hostPort = text.mid(hostStart, slash < 0 ? -1 : slash - hostStart);
    // An IPv6 address in brackets holds colons of its own.
    const qsizetype close = hostPort.lastIndexOf(QLatin1Char(']'));
    // "u@[::1]:99999/db" gives hostPort "[::1]:99999". The search for ':' starts at the ']' at
    // index 4, so it finds the colon at 5, and 99999 is refused.
    const qsizetype colon = hostPort.indexOf(QLatin1Char(':'), close < 0 ? 0 : close);
    if (colon < 0)
        return false;
    bool ok = false;
    // An empty port, as in "host:/db", fails toInt and so counts as bad.
    const int port = hostPort.mid(colon + 1).toInt(&ok);
    return !ok || port < 1 || port > 65535;
}

} // namespace

QString StoreUrl::display() const {
    if (type == StoreType::Sqlite)
        return kSqliteScheme + QDir::toNativeSeparators(path);
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setUserName(user);
    url.setHost(host);
    // The port is always set, so a URL given without one shows as :5432.
    url.setPort(port);
    url.setPath(QLatin1Char('/') + database);
    return url.toString();
}

std::optional<StoreUrl> parseStoreUrl(const QString& text, UrlProblem& why) {
    if (text.trimmed().isEmpty())
        return fail(why, UrlProblem::Empty);
    if (text.startsWith(kSqliteScheme, Qt::CaseInsensitive)) {
        StoreUrl s;
        s.path = text.mid(kSqliteScheme.size());
        if (s.path.isEmpty())
            return fail(why, UrlProblem::NoPath);
        // Stored with '/' separators. display() turns them back into native ones.
        s.path = QDir::fromNativeSeparators(s.path);
        why = UrlProblem::None;
        return s;
    }
    if (text.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive) ||
        text.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive)) {
        const qsizetype at = text.indexOf(QLatin1Char('@'));
        const qsizetype userStart = text.indexOf(QStringLiteral("://")) + 3;
        // Looks for a ':' between "://" and '@', so that "user:secret@" is refused even where QUrl
        // would not parse the rest.
        if (at > 0 && text.mid(userStart, at - userStart).contains(QLatin1Char(':')))
            return fail(why, UrlProblem::HasPassword);
        if (portTextIsBad(text))
            return fail(why, UrlProblem::BadPort);
        return parsePostgres(text, why);
    }
    return fail(why, UrlProblem::UnknownScheme);
}

QString defaultStorePath() {
    // GenericDataLocation is ~/.local/share (XDG_DATA_HOME) on Linux and the local, not the
    // roaming, AppData on Windows: a database has no place in a roaming profile.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base + QLatin1Char('/') + kStoreFolder + QLatin1Char('/') + kStoreFile;
}

StoreUrl defaultStore() {
    StoreUrl s;
    s.path = defaultStorePath();
    return s;
}

std::optional<StoreUrl> chooseStore(const std::optional<QString>& option, UrlProblem& why,
                                    StoreSource* source) {
    // source is written only when the caller passed one.
    const auto from = [source](StoreSource s) {
        if (source)
            *source = s;
    };
    if (option) {
        from(StoreSource::Option);
        return parseStoreUrl(*option, why);
    }
    // A variable that is set but empty counts as unset and falls through to the default.
    if (const QString env = qEnvironmentVariable(kStoreEnvironment); !env.isEmpty()) {
        from(StoreSource::Environment);
        return parseStoreUrl(env, why);
    }
    // The default store cannot fail, so why is always None here.
    from(StoreSource::Default);
    why = UrlProblem::None;
    return defaultStore();
}

} // namespace k3vm5td::records
