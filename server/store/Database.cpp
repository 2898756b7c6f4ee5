#include "Database.h"

#include "Helpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUrl>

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

} // namespace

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

std::unique_ptr<Database> Database::open(const QString& location)
{
    registerMigrations();
    const auto name = u"ravlet-"_s + uuidLower();
    const bool isPostgres =
        location.startsWith(u"postgresql://"_s) || location.startsWith(u"postgres://"_s);
    std::unique_ptr<Database> database(
        new Database(isPostgres ? Driver::postgresql : Driver::sqlite, name));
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
        db.setConnectOptions(url.query(QUrl::FullyDecoded).replace(u'&', u';'));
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
        // WAL lets readers run beside the writer; NORMAL keeps every committed row through a
        // crash of the process (only a power cut can lose the last transactions).
        database->execute(u"PRAGMA journal_mode=WAL"_s);
        database->execute(u"PRAGMA synchronous=NORMAL"_s);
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

QSqlQuery Database::run(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(connection(m_connectionName));
    if (!query.prepare(sql))
        throw StoreError(u"Prepare failed: "_s + query.lastError().text());
    for (const auto& value : values) {
        // An empty text from Qt is often a null QString, which the drivers would write as NULL.
        if (value.typeId() == QMetaType::QString && !value.isNull() && value.toString().isNull())
            query.addBindValue(QString(u""_s));
        else
            query.addBindValue(value);
    }
    if (!query.exec())
        throw StoreError(u"Query failed: "_s + query.lastError().text());
    return query;
}

Database::Transaction::Transaction(Database& db)
    : m_db(db)
{
    if (!connection(m_db.m_connectionName).transaction())
        throw StoreError(u"Cannot begin a transaction: "_s
                         + connection(m_db.m_connectionName).lastError().text());
}

Database::Transaction::~Transaction()
{
    if (m_open)
        connection(m_db.m_connectionName).rollback();
}

void Database::Transaction::commit()
{
    m_open = false;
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
