// The thread of one worker of the processing system. Built in the thread that owns the system
// (the GUI thread in the program, the test's thread in a test), which is also the thread that
// stops it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>

// Moves a worker (an object without parent) into a thread of its own. As the thread's loop ends,
// the worker comes back to the owning thread, so that it is deleted there once the thread has
// been joined and never ends concurrently with its own thread's last calls. The thread deletes
// itself when it ends on its own; a join deletes it at once. Both hand-overs are Qt's, under
// locks the thread sanitizer cannot see, and are marked for it.
class WorkerThread
{
public:
    // Bound of the wait for a thread to stop: a board can hold a read for a while.
    static constexpr int kJoinMs = 5000;

    explicit WorkerThread(QObject *worker);
    // Stops the thread and deletes the worker, as stop() does (unless a join already gave up).
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    QThread *thread() const { return m_thread; }
    QObject *worker() const { return m_worker; }
    bool isRunning() const { return m_thread && m_thread->isRunning(); }

    void start();
    // Asks the thread's loop to end (what a worker is running still finishes).
    void quit();
    // Waits at most `timeoutMs` for the thread to end; false if it still runs. A thread that
    // does not stop in time is left to end on its own and its worker deleted after it.
    bool join(int timeoutMs = kJoinMs);
    // Deletes the worker once it is back in the owning thread (or never left it).
    void deleteWorker();
    // quit(), join() and deleteWorker(): one worker on its own.
    bool stop(int timeoutMs = kJoinMs);

private:
    QPointer<QThread> m_thread;
    QPointer<QObject> m_worker;
    QThread *m_home = nullptr;
    bool m_started = false;
    bool m_leftRunning = false; // a join timed out: the thread ends, and deletes itself, later
};

// Stops a set of workers: every loop is asked to end first, then each thread is joined (at most
// `timeoutMs` each) and only then are the workers deleted, so that no worker is deleted while
// another one may still call it. False if a thread did not stop in time.
bool stopWorkers(const QList<WorkerThread *> &threads, int timeoutMs = WorkerThread::kJoinMs);
