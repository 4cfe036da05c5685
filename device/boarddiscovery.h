// Discovery of the system's boards before any device link exists. Runs in the calling thread
// (the window's) with a device list and a FrontPanel handle of its own, both released before it
// returns; every board it opened is closed again.
#pragma once

#include <QString>

#include <QtGlobal>

#include <string>
#include <vector>

// A board of this system with its role marker.
struct FoundBoard
{
    std::string serial;
    QString deviceId; // with the role marker, as stored on the board
    bool master = false;
};

// Result of one discovery pass.
struct DiscoveryPass
{
    bool listed = false;            // the device list could be made
    QString error;                  // the library's text when it could not
    std::vector<FoundBoard> boards; // in device-list order
};

// Lists the attached boards, opens each by serial and reads its device information, and keeps
// the boards of this system (product and device-ID prefix) that carry a role marker, "MSTR"
// (tested first) or "SLV". A board without a marker gets one appended from the master bit of its
// status word and stored on the board. Failed opens and device-information reads are retried
// within `retryBudgetMs` for the whole pass; once it is spent a failing board is skipped.
DiscoveryPass discoverBoards(qint64 retryBudgetMs);
