#pragma once

#include <EventLoopWait.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <TestFiles.h>

#include <functional>
#include <ostream>

// Readable failure messages for the Qt types the tests compare.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QUrl &url, std::ostream *os)
{
    *os << url.toString().toStdString();
}

namespace velkari::testing {

// Runs the event loop until `condition` holds or a generous deadline passes.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    return velkari::test::runEventsUntil(condition, timeoutMs);
}

// Lets queued calls (the automatic save among them) run.
inline void drainEvents()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

using velkari::test::writeFile;

// A second, independent connection to a store file, to look at what really reached the disk.
class RawStore
{
public:
    explicit RawStore(const QString &path)
        : name_(QStringLiteral("raw-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        db.open();
        QSqlQuery(db).exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    }
    ~RawStore()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }

    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    qint64 count(const QString &table, const QString &where = QString()) const
    {
        QSqlQuery query(db());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM %1 %2").arg(table, where));
        return query.next() ? query.value(0).toLongLong() : -1;
    }

    QVariant value(const QString &sql) const
    {
        QSqlQuery query(db());
        query.exec(sql);
        return query.next() ? query.value(0) : QVariant();
    }

    bool exec(const QString &sql) const { return QSqlQuery(db()).exec(sql); }

    // A real failure for the store's next write: SQLite refuses it.
    bool rejectWrites(const QString &table) const
    {
        return exec(QStringLiteral("CREATE TRIGGER reject_%1 BEFORE INSERT ON %1 BEGIN "
                                   "SELECT RAISE(ABORT, 'database or disk is full'); END")
                        .arg(table)) &&
               exec(QStringLiteral("CREATE TRIGGER reject_update_%1 BEFORE UPDATE ON %1 BEGIN "
                                   "SELECT RAISE(ABORT, 'database or disk is full'); END")
                        .arg(table));
    }
    bool acceptWrites(const QString &table) const
    {
        return exec(QStringLiteral("DROP TRIGGER reject_%1").arg(table)) &&
               exec(QStringLiteral("DROP TRIGGER reject_update_%1").arg(table));
    }

private:
    QString name_;
};

} // namespace velkari::testing
