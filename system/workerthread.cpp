#include "workerthread.h"
#include "threadhandover.h"

#include <QDebug>

WorkerThread::WorkerThread(QObject *worker)
    : m_thread(new QThread)
    , m_worker(worker)
    , m_home(QThread::currentThread())
{
    QThread *thread = m_thread;
    worker->moveToThread(thread);
    // As the loop ends, the worker (with what was still queued to it) goes home; the join
    // below is Qt's, and this marks it for the thread sanitizer.
    QObject::connect(
        thread,
        &QThread::finished,
        thread,
        [thread, home = m_home, left = QPointer<QObject>(worker)] {
            if (left)
                left->moveToThread(home);
            handOverRelease(thread);
        },
        Qt::DirectConnection);
    // Then the thread object goes, in its home thread. After a join that timed out this is the
    // only meeting of the two threads: its deletion (of the connection above too) comes after
    // everything the ending thread did, as the queued call guarantees; the mark is taken as the
    // deletion starts.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(
        thread,
        &QObject::destroyed,
        thread,
        [thread] { handOverAcquire(thread); },
        Qt::DirectConnection);
}

WorkerThread::~WorkerThread()
{
    if (!m_leftRunning)
        stop();
}

void WorkerThread::start()
{
    if (m_thread) {
        m_started = true;
        m_thread->start();
    }
}

void WorkerThread::quit()
{
    if (m_thread)
        m_thread->quit();
}

bool WorkerThread::join(int timeoutMs)
{
    if (m_leftRunning)
        return false;
    if (!m_thread)
        return true;
    if (!m_thread->wait(timeoutMs)) {
        qWarning() << "Worker thread did not stop in time";
        // It deletes itself once it ends; its worker follows it (see deleteWorker).
        m_leftRunning = true;
        return false;
    }
    handOverAcquire(m_thread.data());
    delete m_thread.data();
    return true;
}

void WorkerThread::deleteWorker()
{
    if (!m_worker)
        return;
    // A worker whose thread never ran was never called from it.
    if (m_worker->thread() == m_home || !m_started)
        delete m_worker.data();
    else
        m_worker->deleteLater(); // handed home with the event as its thread ends
}

bool WorkerThread::stop(int timeoutMs)
{
    quit();
    const bool joined = join(timeoutMs);
    deleteWorker();
    return joined;
}

bool stopWorkers(const QList<WorkerThread *> &threads, int timeoutMs)
{
    for (WorkerThread *t : threads)
        t->quit();
    bool joined = true;
    for (WorkerThread *t : threads)
        joined = t->join(timeoutMs) && joined;
    for (WorkerThread *t : threads)
        t->deleteWorker();
    return joined;
}
