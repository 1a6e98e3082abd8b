// Where a persistent session is in its life, and what each stage means for the place it holds,
// whether the application reaches it, and whether it is read. The service's poll thread moves a
// session from stage to stage (service/session_life.cpp); everything else only asks.
#ifndef VELMOR_SESSION_STAGE_H
#define VELMOR_SESSION_STAGE_H

#include "base/counters.h"
#include <cstdint>

namespace velmor {

class ConnectionObject;

enum class SessionStage : uint8_t {
    // Listed and read: its client talks to it.
    Live,
    // Its end was found during the poll thread's walk; its closed callback comes once the walk
    // has let go of the service's lock. Listed (CloseSession refuses it: its report's object
    // lives on until the callback returns), not read.
    Reporting,
    // Its client finished its stream, or EndSession asked for an orderly end: it is read no
    // more, while what it still has to say goes out and what was read is delivered. Listed:
    // CloseSession drops its queue and ends it at once.
    Ending,
};
// Every stage is listed: a session leaves the list only when it is gone (destroyed), so the
// application reaches it, and it counts against the session limit, for as long as it holds its
// socket.

// Why a session ends.
enum class SessionEnd : uint8_t {
    Finished,  // its client finished its stream: what is queued still goes out
    Orderly,   // EndSession: what is queued goes out, then the client reads the end
    Aborted,   // a reset, an error, urgent data, an idle limit, CloseSession, the stop
};

// A session's own part of its life, kept by its poll thread (and under the service's lock where
// other threads read it).
struct SessionLife {
    SessionStage stage = SessionStage::Live;
    SessionEnd end = SessionEnd::Finished;
    // What ended it first, for the service's counters.
    EndCause cause = EndCause::None;
    // When the session last received, and when its queued output last moved (or was first seen
    // queued, or the clocks started: its admission, a new limit): the idle limit's clocks, in the
    // poll thread's time of its cycle. With nothing queued, the quiet time runs from the later.
    int64_t received_us = 0;
    int64_t output_moved_us = 0;
    bool output_seen = false;
    // The poll thread's list of ends to report once its walk has let go of the lock.
    ConnectionObject *next_to_report = nullptr;

    bool is_read() const { return stage == SessionStage::Live; }
    bool reporting() const { return stage == SessionStage::Reporting; }
    bool ending() const { return stage == SessionStage::Ending; }
};

}  // namespace velmor

#endif
