// What this process holds, from /proc/self: resident memory, open files and threads. For the
// tests and the soak that check that a long or hostile run does not make them grow.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace procstats {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline qint64 statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 residentKiB()
{
    return statusKiB("VmRSS");
}

// Whether resident memory shows what the program holds: the address sanitizer keeps freed
// memory in its quarantine (256 MiB), the thread sanitizer grows its shadow and history with
// every address touched, so under either it grows with everything freed.
constexpr bool residentMemoryMeaningful()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

inline int openFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

// Open files other than the event notifiers each thread's event loop keeps (those come and go
// with the threads, which threads() counts): files, sockets, pipes.
inline int openFilesBesideEventLoops()
{
    int n = 0;
    const QDir fd(QStringLiteral("/proc/self/fd"));
    for (const QString &e : fd.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        n += !QFile::symLinkTarget(fd.filePath(e)).contains(QLatin1String("anon_inode:[eventfd]"));
    return n;
}

// What the open files are (their link targets), for a message.
inline QStringList openFileNames()
{
    QStringList names;
    const QDir fd(QStringLiteral("/proc/self/fd"));
    for (const QString &n : fd.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        names << QFile::symLinkTarget(fd.filePath(n));
    return names;
}

inline int threads()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::NoDotAndDotDot | QDir::Dirs)
                   .size());
}

// The threads beside those of Qt's global thread pool, which starts and retires its own as work
// comes (more of them side by side on a loaded machine) and names them "Thread (pooled)".
inline int threadsBesidePool()
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &t : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(t) + QStringLiteral("/comm"));
        n += !(comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("Thread (pooled)"));
    }
    return n;
}

} // namespace procstats
