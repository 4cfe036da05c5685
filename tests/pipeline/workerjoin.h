// Ends worker objects the way the window ends them: when a worker's thread stops, the worker
// moves to the thread that joins it, which deletes it after the join. The join is Qt's, which
// the thread sanitizer cannot see; it is marked, so that what the worker's thread did comes
// before the deletion and before anything the joining thread does next.
#pragma once

#include "threadhandover.h"

#include <QObject>
#include <QPointer>
#include <QThread>

namespace workerjoin {

// Wired before `thread` starts: as the thread ends, `worker` moves to the calling thread.
inline void returnOnFinish(QThread &thread, QObject *worker)
{
    QThread *home = QThread::currentThread();
    QObject::connect(
        &thread, &QThread::finished, &thread,
        [&thread, home, left = QPointer<QObject>(worker)] {
            if (left)
                left->moveToThread(home);
            handOverRelease(&thread);
        },
        Qt::DirectConnection);
}

// Stops `thread`, joins it and deletes `worker` (which returnOnFinish handed back, or which
// never left the calling thread).
inline void join(QThread &thread, QObject *worker)
{
    thread.quit();
    thread.wait();
    handOverAcquire(&thread);
    delete worker;
}

} // namespace workerjoin
