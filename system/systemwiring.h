// The connections between the workers of the processing system: each board's chain of device
// link, data handler and TDC handler, the rows between the two boards, and both chains into the
// merger and on to the spectral processor. The program, its tests and its benchmarks wire the
// workers only through these, each row once; what a window or a test observes it connects on
// its own. Called before the workers' threads start, from the thread that owns the system.
#pragma once

class QThread;
class SpectralProcessor;
class USB;
class USBdatahandler;
class USBdatamerger;
class USBtdchandler;

// One board's chain.
struct BoardWorkers
{
    USB *link = nullptr;
    USBdatahandler *data = nullptr;
    USBtdchandler *tdc = nullptr;
};

// The eight workers.
struct SystemWorkers
{
    BoardWorkers master;
    BoardWorkers slave;
    USBdatamerger *merger = nullptr;
    SpectralProcessor *spectral = nullptr;
};

// The device link opens its board as its thread starts and ends the thread when it closes.
void wireLinkThread(USB *link, QThread *thread);
// Inside one board's chain: the link's bring-up, blocks and run ends to its data handler, the
// decoded timestamps and run ends on to its TDC handler.
void wireBoard(const BoardWorkers &board);
// Both chains, and a lost sync clock of either board to both TDC handlers.
void wireBoards(const BoardWorkers &master, const BoardWorkers &slave);
// Both chains' read-outs, frames, failures and results into the merger.
void wireMerger(const BoardWorkers &master, const BoardWorkers &slave, USBdatamerger *merger);
// The merged read-outs of a spectral run to the spectral processor.
void wireSpectralProcessor(USBdatamerger *merger, SpectralProcessor *spectral);
// All of the above but the threads.
void wireSystem(const SystemWorkers &system);
