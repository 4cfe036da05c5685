// SIGINT and SIGTERM (Ctrl-C, a service manager) end the program as its own quit does: the
// event loop returns and the window's shutdown powers the sensor down, stores the settings and
// joins the threads. The handler only writes a byte into a socket pair; the event loop reads it
// and quits, so nothing but that write happens inside the signal handler.
#pragma once

class QObject;

// Installs the handlers once; `parent` owns the notifier that hands the signal to the event loop.
// Returns false (with a debug line) when the hand-over cannot be set up; the signals then keep
// their default action.
bool quitOnTerminationSignals(QObject *parent);
