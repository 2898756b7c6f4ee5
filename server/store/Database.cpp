#include "Database.h"

#include "Clock.h"
#include "Helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <map>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// The migrations are a resource of this static library, which must be registered by hand.
static void registerMigrations()
{
    Q_INIT_RESOURCE(migrations);
}

namespace {

QSqlDatabase connection(const QString& name)
{
    return QSqlDatabase::database(name, false);
}

// The server's files hold password hashes and transcripts: the owner's alone, whatever the umask.
void restrictToOwner(const QString& path)
{
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

// PostgreSQL text cannot hold U+0000. Such text is stored with an escape character, U+E000 (the
// first private-use character, which SQLite also keeps as it is), standing before '0' for a NUL
// and before 'F' for itself; text without either is stored as it is, so it still sorts and
// compares as text.
constexpr char16_t escapeChar = 0xE000;

bool needsEscape(const QString& text)
{
    return text.contains(QChar(u'\0')) || text.contains(QChar(escapeChar));
}

QString escapeText(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QChar(u'\0') || c == QChar(escapeChar)) {
            out += QChar(escapeChar);
            out += c == QChar(escapeChar) ? QChar(u'F') : QChar(u'0');
        } else {
            out += c;
        }
    }
    return out;
}

QString unescapeText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QChar(escapeChar) && i + 1 < text.size()
            && (text[i + 1] == QChar(u'0') || text[i + 1] == QChar(u'F'))) {
            out += text[i + 1] == QChar(u'0') ? QChar(u'\0') : QChar(escapeChar);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isRead(const QString& sql)
{
    return sql.trimmed().startsWith(u"SELECT"_s, Qt::CaseInsensitive);
}

constexpr qint64 firstBackoffMs = 100;
constexpr qint64 longestBackoffMs = 5000;

} // namespace

QVariant Rows::value(int index) const
{
    auto v = QSqlQuery::value(index);
    if (m_escapedText && v.typeId() == QMetaType::QString) {
        const auto text = v.toString();
        if (text.contains(QChar(escapeChar)))
            return unescapeText(text);
    }
    return v;
}

bool makePrivateDirectory(const QString& path)
{
    const auto absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return true;
    const auto parent = QFileInfo(absolute).absolutePath();
    if (parent != absolute && !makePrivateDirectory(parent))
        return false;
    return ::mkdir(QFile::encodeName(absolute).constData(), 0700) == 0 || errno == EEXIST;
}

Database::Database(Driver driver, QString connectionName)
    : m_driver(driver)
    , m_connectionName(std::move(connectionName))
{
}

Database::~Database()
{
    {
        auto db = connection(m_connectionName);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

std::unique_ptr<Database> Database::open(const QString& location, Clock* clock)
{
    registerMigrations();
    const auto name = u"ravlet-"_s + uuidLower();
    const bool isPostgres =
        location.startsWith(u"postgresql://"_s) || location.startsWith(u"postgres://"_s);
    std::unique_ptr<Database> database(
        new Database(isPostgres ? Driver::postgresql : Driver::sqlite, name));
    database->m_clock = clock;
    auto db = QSqlDatabase::addDatabase(isPostgres ? u"QPSQL"_s : u"QSQLITE"_s, name);
    if (isPostgres) {
        const QUrl url(location);
        if (!url.isValid() || url.path().size() < 2)
            throw StoreError(
                u"Invalid PostgreSQL address; expected postgresql://user:password@host:port/database"_s);
        db.setHostName(url.host().isEmpty() ? u"localhost"_s : url.host());
        db.setPort(url.port(5432));
        db.setDatabaseName(url.path().mid(1));
        db.setUserName(url.userName());
        db.setPassword(url.password());
        // A server that does not answer is given up on in seconds, not after the kernel's
        // minutes, so that /health and the reconnection can say so; the address may override.
        auto options = url.query(QUrl::FullyDecoded).split(u'&', Qt::SkipEmptyParts);
        const auto given = [&](const QString& key) {
            return std::any_of(options.begin(), options.end(),
                               [&](const QString& o) { return o.startsWith(key + u'='); });
        };
        if (!given(u"connect_timeout"_s))
            options.append(u"connect_timeout=3"_s);
        if (!given(u"tcp_user_timeout"_s))
            options.append(u"tcp_user_timeout=5000"_s);
        db.setConnectOptions(options.join(u';'));
    } else if (location == u":memory:"_s) {
        // SQLite's private in-memory database: no file to create or protect.
        db.setDatabaseName(location);
    } else {
        if (!makePrivateDirectory(QFileInfo(location).absolutePath()))
            throw StoreError(u"Cannot create the folder of "_s + location);
        // Created 0600 before SQLite opens it; its -wal and -shm files take the same mode.
        const auto fd =
            ::open(QFile::encodeName(location).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        restrictToOwner(location);
        db.setDatabaseName(location);
    }
    if (!db.open())
        throw StoreError(u"Cannot open the database: "_s + db.lastError().text());
    if (!isPostgres) {
        // WAL lets readers run beside the writer. FULL syncs the log at every commit, so a
        // transcript line the client was told is kept survives a power cut too.
        database->execute(u"PRAGMA journal_mode=WAL"_s);
        database->execute(u"PRAGMA synchronous=FULL"_s);
        database->execute(u"PRAGMA foreign_keys=ON"_s);
        database->execute(u"PRAGMA busy_timeout=5000"_s);
    }
    database->migrate();
    if (!isPostgres) {
        for (const auto* suffix : {"-wal", "-shm"}) {
            if (QFileInfo::exists(location + QLatin1String(suffix)))
                restrictToOwner(location + QLatin1String(suffix));
        }
    }
    return database;
}

Rows Database::run(const QString& sql, const QVariantList& values, Retry retry)
{
    reconnectIfLost();
    const bool escaped = m_driver == Driver::postgresql;
    try {
        return Rows(attempt(sql, values), escaped);
    } catch (const StoreError&) {
        // Inside a transaction the earlier statements went with the connection (and an aborted
        // one refuses even a probe): the caller's transaction fails as a whole, and the next
        // transaction's start finds out whether to reconnect.
        if (m_driver != Driver::postgresql || m_inTransaction || connectionAlive())
            throw;
        if (retry == Retry::never && !isRead(sql))
            throw;
    }
    reconnectIfLost();
    return Rows(attempt(sql, values), escaped);
}

QSqlQuery Database::attempt(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(connection(m_connectionName));
    if (!query.prepare(sql))
        throw StoreError(u"Prepare failed: "_s + query.lastError().text());
    for (const auto& value : values) {
        // An empty text from Qt is often a null QString, which the drivers would write as NULL.
        if (value.typeId() == QMetaType::QString && !value.isNull() && value.toString().isNull())
            query.addBindValue(QString(u""_s));
        else if (m_driver == Driver::postgresql && value.typeId() == QMetaType::QString
                 && needsEscape(value.toString()))
            query.addBindValue(escapeText(value.toString()));
        else
            query.addBindValue(value);
    }
    if (!query.exec())
        throw StoreError(u"Query failed: "_s + query.lastError().text());
    return query;
}

bool Database::connectionAlive()
{
    if (m_driver != Driver::postgresql)
        return true;
    QSqlQuery probe(connection(m_connectionName));
    if (probe.exec(u"SELECT 1"_s))
        return true;
    m_lost = true;
    return false;
}

void Database::reconnectIfLost()
{
    if (!m_lost)
        return;
    const auto now = m_clock ? m_clock->nowMs() : 0;
    if (m_clock && now < m_nextAttemptMs)
        throw StoreError(u"The database is unavailable; the next attempt to reconnect is due"_s);
    auto db = connection(m_connectionName);
    db.close();
    if (!db.open()) {
        m_backoffMs = std::clamp(m_backoffMs * 2, firstBackoffMs, longestBackoffMs);
        m_nextAttemptMs = now + m_backoffMs;
        throw StoreError(u"Cannot reconnect to the database: "_s + db.lastError().text());
    }
    std::fprintf(stderr, "ravlet-server: reconnected to the database\n");
    m_lost = false;
    m_backoffMs = 0;
    m_nextAttemptMs = 0;
}

std::optional<QString> Database::check()
{
    try {
        auto answer = run(u"SELECT 1"_s);
        if (answer.next() && answer.value(0).toInt() == 1)
            return std::nullopt;
        return u"SELECT 1 gave no row"_s;
    } catch (const StoreError& error) {
        return QString::fromUtf8(error.what());
    }
}

void Database::beginTransaction()
{
    reconnectIfLost();
    if (connection(m_connectionName).transaction()) {
        m_inTransaction = true;
        return;
    }
    // Beginning is always safe to repeat: a connection lost while idle is opened again once.
    if (!connectionAlive()) {
        reconnectIfLost();
        if (connection(m_connectionName).transaction()) {
            m_inTransaction = true;
            return;
        }
    }
    throw StoreError(u"Cannot begin a transaction: "_s
                     + connection(m_connectionName).lastError().text());
}

Database::Transaction::Transaction(Database& db)
    : m_db(db)
{
    m_db.beginTransaction();
}

Database::Transaction::~Transaction()
{
    if (m_open) {
        m_db.m_inTransaction = false;
        connection(m_db.m_connectionName).rollback();
    }
}

void Database::Transaction::commit()
{
    m_open = false;
    m_db.m_inTransaction = false;
    auto db = connection(m_db.m_connectionName);
    if (!db.commit()) {
        const auto error = db.lastError().text();
        db.rollback();
        throw StoreError(u"Cannot commit: "_s + error);
    }
}

void Database::execute(const QString& sql)
{
    QSqlQuery query(connection(m_connectionName));
    if (!query.exec(sql))
        throw StoreError(u"Statement failed: "_s + query.lastError().text());
}

void Database::migrate()
{
    execute(
        u"CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)"_s);
    auto applied = run(u"SELECT COALESCE(MAX(version), 0) FROM schema_migrations"_s);
    m_schemaVersion = applied.next() ? applied.value(0).toInt() : 0;

    // Numbered files, "NNN_name.sql", shared by both drivers; the few types that differ are
    // placeholders.
    std::map<int, QString> files;
    for (QDirIterator it(u":/migrations"_s, {u"*.sql"_s}, QDir::Files); it.hasNext();) {
        const auto path = it.next();
        files.emplace(QFileInfo(path).fileName().section(u'_', 0, 0).toInt(), path);
    }
    if (files.empty())
        throw StoreError(u"No schema migrations are built in"_s);
    auto db = connection(m_connectionName);
    for (const auto& [version, path] : files) {
        if (version <= m_schemaVersion)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw StoreError(u"Missing migration "_s + path);
        auto script = QString::fromUtf8(file.readAll());
        script.replace(u"${BLOB}"_s, m_driver == Driver::sqlite ? u"BLOB"_s : u"BYTEA"_s);
        if (!db.transaction())
            throw StoreError(u"Cannot begin a migration: "_s + db.lastError().text());
        try {
            for (const auto& statement : script.split(u";\n"_s)) {
                QString sql;
                for (const auto& line : statement.split(u'\n')) {
                    if (!line.trimmed().startsWith(u"--"_s))
                        sql += line + u'\n';
                }
                if (!sql.trimmed().isEmpty())
                    execute(sql);
            }
            run(u"INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)"_s,
                {version, wallClockMs()});
        } catch (...) {
            db.rollback();
            throw;
        }
        if (!db.commit())
            throw StoreError(u"Cannot commit a migration: "_s + db.lastError().text());
        m_schemaVersion = version;
    }
}
