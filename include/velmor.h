/**
 * @file
 * velmor: TCP and UDP for applications that would rather not write socket loops.
 *
 * This header is the whole public interface. Objects cross the boundary only as pointers to
 * Connection and Service; their operations are reached through their tables of virtual
 * operations, whose slot order is fixed. Every failure is an integer result: nothing is thrown.
 *
 * Call IP_OPEN before anything that uses sockets and IP_CLOSE at the end. Every service,
 * once finished (or when BeginService fails), ends one start of the socket layer itself, so
 * make one extra IP_OPEN for every BeginService.
 */
#ifndef VELMOR_H
#define VELMOR_H

#include <stdint.h>

#ifdef _WIN32
#ifdef VELMOR_NO_WINSOCK_H
/** For a program built without Windows Sockets' header (Microsoft's compiler mode with no SDK):
   the few of its names this header uses, with their layout and calling convention. A program
   that defines this macro must not include <winsock.h> itself. */
typedef uintptr_t velmor_socket;
struct timeval {
    long tv_sec;
    long tv_usec;
};
#define WSAEINTR 10004
#define WSAEACCES 10013
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEADDRINUSE 10048
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAHOST_NOT_FOUND 11001
extern "C" __declspec(dllimport) int __stdcall WSAGetLastError(void);
#else
#include <winsock.h>
typedef SOCKET velmor_socket;
#endif
/** Windows never hands out socket 0, so 0 means "no socket". */
#define VELMOR_NO_SOCKET ((velmor_socket)0)
#define VELMOR_API
#else
#include <errno.h>
#include <string.h>
#include <sys/time.h>
/** A socket as the platform has it: a descriptor on POSIX, a SOCKET on Windows. */
typedef int velmor_socket;
/** fd 0 is a valid socket on POSIX, so "no socket" is -1 there. */
#define VELMOR_NO_SOCKET (-1)
/** Marks the library's exported functions: default visibility on POSIX, where the library hides
   every other symbol; empty on Windows, where the DLL's export table names them. */
#define VELMOR_API __attribute__((visibility("default")))
#endif

/** @name Connection types for OpenConnection */
/** @{ */
/** A datagram endpoint: datagrams to and from the destination it was opened for. */
#define CONNECTION_DATAGRAM 0
/** A stream connection, read with Receive or by a receiver thread that calls back. */
#define CONNECTION_STREAM 1
/** @} */

/** @name Service modes for BeginService */
/** @{ */
/** Every datagram that reaches the port is delivered as one item. */
#define SERVICE_DATAGRAM 0
/** Persistent sessions: every block a client sends is delivered as one item. */
#define SERVICE_STREAM 1
/** One read per connection, delivered as one item; then the connection is closed. */
#define SERVICE_STREAM_ONCE 2
/** @} */
/** ORed into one of the three modes: the service shares its port with other services (in this
   process or others) that ask the same, and the system spreads the clients among them (Linux:
   SO_REUSEPORT; all of them must run as one user). Without it a port in use is refused. What
   it gives away: any socket of the same user that asks to share the port joins and takes its
   share of the clients (about half of them, with one other; measured in the README). Shared
   datagram services get whole senders: all datagrams from one address and port reach one
   service. A shared service that is finished closes its listener first: the others take
   every client from then on; the connections already in its backlog are reset by Linux unless
   net.ipv4.tcp_migrate_req is 1 (Linux 5.14 and later), which hands them to another. On
   Windows BeginService refuses it (-1, WSAEINVAL): Windows Sockets 1.1 shares a port only by
   letting any program take it. ORed into a value other than the three modes it is no flag:
   that value is a mode outside the three, as any other, which has no socket. */
#define VELMOR_SERVICE_SHARED_PORT 0x100
/** ORed into one of the three modes: the service's poll thread calls every callback itself, as
   an event loop does, and no dispatcher thread is started. A reply then waits for no thread
   switch. The application promises that its callbacks do not block: while one runs, no
   socket of that service is read or written and its other clients wait. Every other promise
   holds as without it. Fixed when the service begins. */
#define VELMOR_SERVICE_INLINE 0x200

/**
 * One socket: a client endpoint from OpenConnection, a session of a service, or an item
 * handed to a service's data callback. Client endpoints end with Release (or
 * CloseConnection); sessions and items belong to their service and are never released by
 * the application. An item lives while its data callback runs: any thread may use it until
 * the callback returns, and after that every pointer to it is dead (its block, its peer
 * text, the object itself), even on a thread that was still inside one of its calls.
 */
class Connection {
public:
    /** Session id (1 and up) for service sessions and their items; 0 otherwise. */
    virtual uint32_t GetId() = 0;
    /** The last received block followed by one 0 byte, or null; valid until the next block. */
    virtual char *GetData() = 0;
    /** The host text given to Connect, a session's peer text, or the dotted address of a
       datagram item's sender; never longer than 255. */
    virtual char *GetPeerName() = 0;
    /** Bytes in GetData(), not counting the trailing 0. */
    virtual int32_t GetDataLength() = 0;
    /** The socket this object uses, or VELMOR_NO_SOCKET when it holds none (after Close). A
       stream session and its items carry the client's accepted socket, on which getpeername
       gives the client's address; a datagram item carries the service's own socket. The
       object keeps owning it: never close it. */
    virtual velmor_socket GetSocket() = 0;
    /** Waits for data (null timeout: no limit; both fields count whole, a negative one is
       refused), reads at most *size bytes once. 0 with *size set to the count, or -1
       with *size 0 on time-out, peer close, error or a 0-byte read (velmor_timed_out() and
       velmor_peer_closed() tell which). A stream whose peer vanished (keepalive or output it
       never acknowledged gave it up) fails with ECONNABORTED / WSAECONNABORTED. */
    virtual int32_t Receive(char *buffer, int32_t *size, struct timeval *timeout) = 0;
    /** One send; returns the bytes sent, which may be fewer than length (service sessions are
       non-blocking: a slow client fills their buffers), or -1. On a stream session or item
       whose Post output is still queued it sends nothing and fails with a would-block code
       (velmor_send_would_block()): a direct send would overtake the queue. */
    virtual int32_t Send(const char *bytes, int32_t length) = 0;
    /** Sends the whole request (more sends if one falls short), then Receive; the time-out
       covers the receive only. A request that cannot go whole: -1 with *size 0, nothing read.
       A datagram endpoint sends the request as one datagram to its destination and takes
       the first datagram back from that address and port within the time-out as the reply
       (read as Receive reads it); datagrams from anyone else are dropped, not answers. So
       that no call takes the reply to another request: what already waits on the socket is
       dropped before the request goes; calls from several threads on one endpoint are
       serialized (each exchange waits for the one before to end; a Receive on the endpoint
       meanwhile may still take a reply: do not mix them); and once a call has failed without
       its reply (its time-out passed), the endpoint goes on with a new socket on a new local
       port (GetSocket changes), so that a late reply reaches no later call. */
    virtual int32_t Transact(const char *bytes, int32_t length, char *buffer, int32_t *size,
                             struct timeval *timeout) = 0;
    /** Opens a stream connection to host and port on this object (after Close, to reopen
       it): 0, or -1. A session connected elsewhere is the application's connection from then
       on, which its service no longer reads (CloseSession still ends it). */
    virtual int32_t Connect(const char *host, int32_t port) = 0;
    /** Closes the socket and keeps the object, which Connect or OpenDatagram may open again. */
    virtual void Close() = 0;
    /** Ends a client endpoint as CloseConnection does; never called on a session or an item,
       which belong to their service. */
    virtual void Release() = 0;
    /** Connect and OpenDatagram on a client that still holds a socket leak it: Close first.
       OpenDatagram needs a destination: a null or empty host, or text that is neither a name
       the look-up finds nor an IPv4 address, gives -1 with the not-found code
       (velmor_name_not_found()) and opens no socket. The broadcast address is a destination
       only where the host text names it. */
    virtual int32_t OpenDatagram(const char *host, int32_t port) = 0;
    /** One send-to on the socket, to the destination OpenDatagram set; on a datagram item, to
       its sender, from the service's own socket (the port the sender wrote to); all zero on
       other objects (a connected stream ignores it). The bytes sent, or -1. A datagram's
       sender address is whatever the datagram claims, unchecked: a service that answers a
       small request with more than it got lets a forged sender turn it against a third party
       (reflection, amplification), so bound what is sent per request. */
    virtual int32_t SendDatagram(const char *bytes, int32_t length) = 0;
    /** Sends the whole block; length, or -1.
       - A session or item of SERVICE_STREAM or SERVICE_STREAM_ONCE: never blocks. What the
         socket does not take at once is queued and sent by the service's poll thread, in
         order, as the client reads. While more than VELMOR_POST_HIGH_WATER bytes are queued
         the session is not read (its client is slowed by TCP, no other is). A Post that would
         queue more than VELMOR_POST_CAP bytes queues nothing and fails with a would-block
         code. A finished client (one that closed its sending side) still gets what is
         queued, then the close: its session closes once its queue is empty and no item of it
         and no room callback for it is still to be delivered, so what those post goes out
         too. A reset, CloseSession or FinishService drops it. Any thread, while the session
         lives; on an item, only within its data callback.
       - Any other object: as SendDatagram, one send-to of the whole block (a datagram item:
         one datagram to its sender).
       - A client connection: as many sends as it takes on its blocking socket; -1 as soon
         as one fails (part of the block may have gone). A datagram endpoint has no
         destination for a plain send: use SendDatagram there. */
    virtual int32_t Post(const char *bytes, int32_t length) = 0;
    /** Bytes posted to this stream session (through it or any of its items) that its socket
       has not taken yet: what the service's poll thread still holds for the client. 0 where
       nothing is queued, and always for objects that never queue (clients, datagram items).
       Any thread while the object lives. */
    virtual int32_t QueuedBytes() = 0;

protected:
    /** Not virtual and not public: an object ends only through Release or its service. */
    ~Connection() {}
};

/** @name A stream session's queued Post output
   Above the mark its reading pauses; the cap is the most it ever queues. */
/** @{ */
/** Bytes queued for a session above which the session is not read. */
#define VELMOR_POST_HIGH_WATER (256 * 1024)
/** The most bytes a session ever queues: a Post past it queues nothing and fails. */
#define VELMOR_POST_CAP (16 * 1024 * 1024)
/** @} */

/** A callback told of an object: a client's receive and close callbacks, a service's closed,
   drained and room callbacks. */
typedef void (*ConnectionNotify)(Connection *);
/** A callback whose result counts: a service's data callback (0 keeps delivery going) and its
   accept callback (0 refuses the client). */
typedef int32_t (*ConnectionFilter)(Connection *);

/** A server on one local port, run by a poll thread and a dispatcher thread. */
class Service {
public:
    /** 1 until a stop was requested (by FinishService, or by the service itself). */
    virtual int32_t IsRunning() = 0;
    /** Stops both threads, closes every socket and frees the service. From one of the
       service's own callbacks it returns at once: the service ends when that callback has
       returned; no callback starts after the call on that thread, and the other thread makes
       at most the one it had set out to make. */
    virtual void Release() = 0;
    /** The most recently admitted session, or null; it may be ending (its client finished, or
       EndSession), never gone. Valid only while that session lives; from a callback on the
       poll thread (accept, closed, and every callback of the inline form) it stays valid
       until that callback returns, whatever other threads close meanwhile. */
    virtual Connection *FirstSession() = 0;
    /** Closes the session with this id without a closed callback, dropping its queued Post
       output (the client reads an orderly end after what had gone out): 0, or -1 if none
       has it (ENOTCONN / WSAENOTCONN; EINVAL / WSAEINVAL for the session whose closed
       callback is running: it is removed when that callback returns). */
    virtual int32_t CloseSession(uint32_t id) = 0;
    /** SERVICE_STREAM: after a session has ended (its closed callback, CloseSession) and the
       last of its items has been delivered, the dispatcher thread calls `callback` with an
       object carrying the session's id and peer text (no data, no socket); no item of that
       session comes after it. So state that the data callback keeps per session can be
       dropped there, on the thread that makes it. Sessions ended before the call, and those
       still live when the service is finished, are not reported. Null stops the reports.
       0, or -1 (EINVAL / WSAEINVAL) for a mode without sessions. */
    virtual int32_t SetDrainedCallback(ConnectionNotify callback) = 0;
    /** Sets one of the service's VELMOR_OPTION_... values (below): 0, or -1 with EINVAL /
       WSAEINVAL and nothing changed for an unknown option, one that cannot be set, or a value
       out of its range; every value accepted is applied as the option says. Any thread, also
       from the service's own callbacks. When a change takes effect is said per option:
       keepalive and the session buffer for sessions admitted after the call; the session
       limit at the next admission; the idle limit from the poll thread's next cycle (the call
       wakes it), counted from there; the datagram size for every read that starts after the
       call. */
    virtual int32_t SetOption(int32_t option, int32_t value) = 0;
    /** The option's value, or -1 with EINVAL / WSAEINVAL for an unknown option. */
    virtual int32_t GetOption(int32_t option) = 0;
    /** SERVICE_STREAM: the dispatcher thread (the poll thread in the inline form) calls
       `callback` with the session (an object that shares its socket, id and peer text, on
       which Post may be called within the callback) once its queued Post output, having been
       above VELMOR_POST_HIGH_WATER, has fallen below it: the moment to Post more of a long
       reply. Once per fall, also for a session whose client finished its stream while its
       reply goes out; never once EndSession, CloseSession or an abort ended the session, and
       never after FinishService. Null stops it. 0, or -1 (EINVAL / WSAEINVAL) for
       a mode without sessions. */
    virtual int32_t SetRoomCallback(ConnectionNotify callback) = 0;
    /** SERVICE_STREAM: ends the session with this id in order. It is read no more from the
       call on; what its items still post and what is queued goes out, then the client reads
       the end of the stream, and then the closed callback comes as for a session whose client
       finished. The idle limit and the cap still bound how long a client that stops reading
       can hold it. On a session whose client finished its stream (its closed callback came)
       it is 0 once: the reply is complete, no more room callbacks come, and the session
       closes when its queue is out. 0, or -1 with ENOTCONN / WSAENOTCONN when no live
       session has the id (EINVAL / WSAEINVAL for a mode without sessions). CloseSession stays
       the immediate end, also for a session that EndSession is ending. */
    virtual int32_t EndSession(uint32_t id) = 0;
    /** Fills `counters` with what the service has done since it began (struct VelmorCounters,
       below). The caller sets counters->size to the size of the struct it knows (sizeof), and
       the service fills that much of it, at most all it knows, and sets size to the bytes it
       filled: a program built against an older, shorter struct gets its fields, and one built
       against a longer struct sees by the size which fields this library left alone. Any
       thread, also from the service's own callbacks; it takes no lock and makes no system call
       but on Linux the one that asks a datagram socket for its drops. Each counter is read
       on its own, so two of them may be a moment apart. 0, or -1 (EINVAL / WSAEINVAL) for a
       null pointer or a size smaller than 8. */
    virtual int32_t GetCounters(struct VelmorCounters *counters) = 0;

protected:
    /** Not virtual and not public: a service ends only through Release or FinishService. */
    ~Service() {}
};

/** @name The options of SetOption and GetOption
   - VELMOR_OPTION_IDLE_LIMIT_MS: milliseconds, 0 (the default: no limit) to 86400000. A
     persistent session that has received nothing for that long while none of its output is
     queued is ended, as one whose client vanished (its closed callback comes); one whose
     queued output has not moved for that long (its client stopped reading) is ended and its
     queue dropped; a single-read connection whose read has not come within it is delivered
     without data, as one that came empty, and ends as every single-read connection does.
     A session is ended within a quarter of the limit after it ran out (at most a second).
     A new limit holds from the poll thread's next cycle, which the call wakes, and every
     session's time is counted afresh from there.
   - VELMOR_OPTION_KEEPALIVE_S: seconds, 0 (off) to 32767 (the longest idle time Linux takes
     before a first probe; the same range on Windows); default 60. Sessions admitted after
     the call have TCP keepalive on (those admitted before keep theirs): on Linux the first
     probe goes after this many idle seconds, then 6 more at a sixth of it (1 to 10 s apart),
     and a session whose client vanished ends (its closed callback) once they go unanswered;
     output the client never acknowledges ends it within the same time (TCP_USER_TIMEOUT:
     the idle time plus the probes'). On Windows any value above 0 turns keepalive on with
     the system's own times (two hours unless the system was changed): there the idle limit
     is the bound that holds.
   - VELMOR_OPTION_PORT: read only: the local port the service is bound to (also when it was
     begun on port 0); 0 for a mode without a socket.
   - VELMOR_OPTION_SESSION_LIMIT: places, 1 to 65536 on Linux and 1 to 1024 on Windows (where a
     select on more costs far more per wait); default 64. A stream service accepts no client
     while this many places are held: a place is held by every socket it accepted, from its
     accept until it closes (a SERVICE_STREAM session in any stage, a SERVICE_STREAM_ONCE
     connection in hand); lingering single-read connections hold none (see the README for the
     bound on descriptors). Raising it lets waiting clients in at once; lowering it ends no
     session, and accepting resumes once fewer are held.
     A SERVICE_STREAM or SERVICE_STREAM_ONCE client is admitted once the reverse look-up of its
     address has answered (or, after 2 s, given up); while 64 admissions wait for theirs, the
     next client waits in the backlog, whatever the limit, until one of them is answered.
   - VELMOR_OPTION_SESSION_BUFFER: bytes, 4096 (the default) to 1048576, and on Linux no more
     than the system lets a socket's buffers be (the lesser of net.core.rmem_max and
     net.core.wmem_max at the call, 212992 unless raised): a larger value is refused, never
     cut without a word. The send and receive buffers of the sessions admitted after the call,
     and the most one read of them takes (so the most an item carries). Linux reports twice
     the value set for its buffers.
   - VELMOR_OPTION_DATAGRAM_SIZE: bytes, 4096 (the default) to 65507; SERVICE_DATAGRAM. The
     largest datagram read whole; a longer one comes cut to this size on Linux and without
     data on Windows. It holds for every read that starts after the call: the poll thread
     looks at the size just before each read, so a datagram sent after SetOption returned
     comes whole, also when the wait under way at the call is what reports it. The one
     exception is a read the poll thread had already begun at the moment of the call: the
     read of a batch, or the look it takes for more right after it handed datagrams over
     (so a datagram sent the moment a data callback has seen the one before may meet it);
     such a read takes what arrives meanwhile at the old size. */
/** @{ */
/** Milliseconds a session may stay idle, or a single-read connection wait for its read. */
#define VELMOR_OPTION_IDLE_LIMIT_MS 1
/** Seconds of silence before TCP keepalive probes a session's client. */
#define VELMOR_OPTION_KEEPALIVE_S 2
/** The local port the service is bound to (read only). */
#define VELMOR_OPTION_PORT 3
/** The most sockets a stream service holds at once. */
#define VELMOR_OPTION_SESSION_LIMIT 4
/** The send and receive buffers of new sessions, and the most one read takes. */
#define VELMOR_OPTION_SESSION_BUFFER 5
/** The largest datagram a datagram service reads whole. */
#define VELMOR_OPTION_DATAGRAM_SIZE 6

/** What a service has done since it began, as Service::GetCounters fills it in. Fields are only
   ever appended; each is a count since the service began, but for the two that say how many
   places are held. "Sessions" are the places of the session limit: SERVICE_STREAM sessions,
   and SERVICE_STREAM_ONCE connections from their accept until they close or linger. */
struct VelmorCounters {
    /** Set by the caller to sizeof(struct VelmorCounters); on return, the bytes filled. */
    uint32_t size;
    /** 0; keeps the 64-bit counters on 8-byte boundaries with every compiler. */
    uint32_t reserved;
    /** Places held now. A place freed while clients wait in the backlog for one is counted
        until the next of them takes it, or the service finds none left waiting (its next
        round, moments later): a client that connects once this shows a place free is never
        counted in waited_for_place. */
    uint64_t sessions_held;
    /** The most places held at once (a client being admitted holds one). */
    uint64_t sessions_most;
    uint64_t admitted; /**< Clients let in, past the accept callback. */
    uint64_t refused;  /**< Clients the accept callback refused. */
    /** Clients let in after they waited in the backlog while every place was held. */
    uint64_t waited_for_place;
    /** SERVICE_STREAM sessions ended by the client's end of its stream. These seven count each
        session once, by what ended it first; sessions still live when the service is finished
        are not counted. */
    uint64_t ended_by_client;
    uint64_t ended_by_reset;      /**< Sessions ended by a reset. */
    uint64_t ended_by_idle_limit; /**< Sessions ended by VELMOR_OPTION_IDLE_LIMIT_MS. */
    /** Sessions whose peer vanished: keepalive, or output it never acknowledged. */
    uint64_t ended_by_vanished_peer;
    uint64_t ended_by_close_session; /**< Sessions ended by CloseSession. */
    uint64_t ended_by_end_session;   /**< Sessions ended by EndSession. */
    /** Sessions ended otherwise: urgent data, no memory, another failure. */
    uint64_t ended_otherwise;
    uint64_t items_delivered; /**< Items given to the data callback. */
    uint64_t bytes_read;      /**< Bytes read, of blocks and of datagrams. */
    uint64_t bytes_posted;    /**< Bytes of stream output that Post took (whole blocks). */
    uint64_t bytes_sent;      /**< Bytes of Post output that the sockets took. */
    /** Bytes of queued output dropped at a session's end (a reset, CloseSession, the idle
        limit, a failed send). */
    uint64_t output_dropped;
    uint64_t posts_refused;  /**< Posts refused at VELMOR_POST_CAP. */
    uint64_t datagrams_read; /**< SERVICE_DATAGRAM: datagrams read. */
    /** SERVICE_DATAGRAM: datagrams lost: those the system dropped for want of room in the
        socket's buffer, as it does while the service holds its input at its bound of
        undelivered items (Linux; Windows does not tell), and those the service could not hand
        on (no memory, delivery ended). */
    uint64_t datagrams_dropped;
};
/** @} */

/** The platform's error code of this thread: errno (POSIX) or WSAGetLastError() (Windows).
   After a call that returned -1 it says why; README's table lists the codes per call. */
static inline int velmor_last_error(void) {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}
#ifdef _WIN32
#define VELMOR_PLATFORM_CODE(posix, windows) (windows)
#else
/** The one of two error codes that this platform uses: the POSIX one, or the Windows one. */
#define VELMOR_PLATFORM_CODE(posix, windows) (posix)
#endif

/** After a Send or SendDatagram that returned -1, on the same thread: 1 when it failed only
   because the socket had no room for the bytes (a service's sockets never wait: a client that
   reads slowly fills them), so that they may go later; 0 when the peer is gone or the call
   failed otherwise. */
static inline int velmor_send_would_block(void) {
#ifdef _WIN32
    return WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}
/** After a Receive or Transact that returned -1, on the same thread: 1 when its time-out
   passed with nothing to read (ETIMEDOUT, WSAETIMEDOUT). */
static inline int velmor_timed_out(void) {
    return velmor_last_error() == VELMOR_PLATFORM_CODE(ETIMEDOUT, WSAETIMEDOUT);
}
/** The same: 1 when the peer ended its stream in order (ESHUTDOWN, WSAEDISCON). Any other
   code is a failure: a reset (ECONNRESET, WSAECONNRESET), a send that could not go, ... */
static inline int velmor_peer_closed(void) {
    return velmor_last_error() == VELMOR_PLATFORM_CODE(ESHUTDOWN, WSAEDISCON);
}
/** After an OpenConnection that returned -1, on the same thread: 1 when the host text gives
   no address (ENXIO, WSAHOST_NOT_FOUND); velmor_connection_refused() 1 when nothing listens
   there (ECONNREFUSED, WSAECONNREFUSED); any other code: the connect or its socket failed. */
static inline int velmor_name_not_found(void) {
    return velmor_last_error() == VELMOR_PLATFORM_CODE(ENXIO, WSAHOST_NOT_FOUND);
}
/** After an OpenConnection that returned -1, on the same thread: 1 when nothing listens at
   the host and port (ECONNREFUSED, WSAECONNREFUSED). */
static inline int velmor_connection_refused(void) {
    return velmor_last_error() == VELMOR_PLATFORM_CODE(ECONNREFUSED, WSAECONNREFUSED);
}

/** A short English sentence for an error code (velmor_last_error()). Every reason README's
   table of error codes lists reads the same on both platforms ("timed out" for ETIMEDOUT and
   WSAETIMEDOUT alike), so a message or log does not depend on where it was written. Any
   other code: the system's own text on POSIX (strerror); on Windows, whose texts come only
   through a call this header may not make, Winsock's meaning of its other codes, else
   "unknown error". Never null; the text is not to be freed or changed. */
static inline const char *velmor_error_text(int code) {
    switch (code) {
    case VELMOR_PLATFORM_CODE(ETIMEDOUT, WSAETIMEDOUT): return "timed out";
    case VELMOR_PLATFORM_CODE(ESHUTDOWN, WSAEDISCON): return "closed by the peer";
    case VELMOR_PLATFORM_CODE(ECONNRESET, WSAECONNRESET): return "reset by the peer";
    case VELMOR_PLATFORM_CODE(ECONNABORTED, WSAECONNABORTED): return "connection lost (aborted)";
    case VELMOR_PLATFORM_CODE(ENOTCONN, WSAENOTCONN): return "not connected (no socket)";
    case VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL): return "invalid argument";
    case VELMOR_PLATFORM_CODE(EAGAIN, WSAEWOULDBLOCK): return "would block (no room now)";
    case VELMOR_PLATFORM_CODE(EDESTADDRREQ, WSAEDESTADDRREQ): return "no destination address";
    case VELMOR_PLATFORM_CODE(EMSGSIZE, WSAEMSGSIZE): return "message too long";
    case VELMOR_PLATFORM_CODE(ENOMEM, WSAENOBUFS): return "out of memory (no buffer space)";
    case VELMOR_PLATFORM_CODE(EMFILE, WSAEMFILE): return "too many open sockets";
    case VELMOR_PLATFORM_CODE(EADDRINUSE, WSAEADDRINUSE): return "address already in use";
    case VELMOR_PLATFORM_CODE(EACCES, WSAEACCES): return "permission denied";
    case VELMOR_PLATFORM_CODE(ENXIO, WSAHOST_NOT_FOUND): return "host name not found";
    case VELMOR_PLATFORM_CODE(ECONNREFUSED, WSAECONNREFUSED): return "connection refused";
    case VELMOR_PLATFORM_CODE(ENETUNREACH, WSAENETUNREACH): return "network unreachable";
    case VELMOR_PLATFORM_CODE(EHOSTUNREACH, WSAEHOSTUNREACH): return "host unreachable";
    case VELMOR_PLATFORM_CODE(ENOTSOCK, WSAENOTSOCK): return "not a socket";
    case VELMOR_PLATFORM_CODE(EINTR, WSAEINTR): return "interrupted";
    /* The POSIX build reports "no start of the socket layer" as ENETDOWN, its nearest code. */
    case VELMOR_PLATFORM_CODE(ENETDOWN, WSANOTINITIALISED):
        return "socket layer not started (IP_OPEN) or network down";
    }
#ifdef _WIN32
    switch (code) { /* the rest of Windows Sockets 1.1's codes */
    case 10009: return "bad socket handle";
    case 10014: return "bad address";
    case 10036: return "a blocking call is in progress";
    case 10037: return "operation already in progress";
    case 10041: return "wrong protocol type for socket";
    case 10042: return "bad protocol option";
    case 10043: return "protocol not supported";
    case 10044: return "socket type not supported";
    case 10045: return "operation not supported";
    case 10046: return "protocol family not supported";
    case 10047: return "address family not supported";
    case 10049: return "address not available";
    case 10050: return "network down";
    case 10052: return "network dropped the connection";
    case 10056: return "already connected";
    case 10058: return "socket already shut down";
    case 10064: return "host down";
    case 10067: return "too many processes";
    case 10091: return "network subsystem not ready";
    case 10092: return "Windows Sockets version not supported";
    case 11002: return "host name not found for now (try again)";
    case 11003: return "name server failed";
    case 11004: return "host name has no address";
    }
    return "unknown error";
#else
    if (code == EPIPE) return "the peer is gone (broken pipe)"; /* no Winsock code says it */
    return strerror(code);
#endif
}

extern "C" {

/** Starts the socket layer (Windows Sockets 1.1): 0, or -1. */
VELMOR_API int32_t IP_OPEN(void);
/** Ends one start of the socket layer: 0, or -1 when none is held. */
VELMOR_API int32_t IP_CLOSE(void);
/** A host name or dotted-decimal text to an IPv4 address in network order; INADDR_NONE if
   neither the look-up nor the parse gives one. */
VELMOR_API uint32_t resolve_addr(const char *host);
/** Opens a client connection of CONNECTION_STREAM or CONNECTION_DATAGRAM. With a receive
   callback a stream connection gets a receiver thread, which may call back before this
   returns. 0 with *out set, or -1 with *out untouched. */
VELMOR_API int32_t OpenConnection(const char *host, int32_t port, int32_t type,
                                  ConnectionNotify receive_callback,
                                  ConnectionNotify close_callback, Connection **out);
/** Stops the receiver thread, if any, closes the socket and frees the connection. Never while
   another thread is inside an operation of the same connection. From the connection's own
   callback it ends the connection (no callback starts after it) and returns; the object is
   freed once the callback has returned, so the callback may still use it until then, and
   every other pointer to it (even the one OpenConnection is about to hand over) is dead. */
VELMOR_API void CloseConnection(Connection *connection);
/** Begins a service on a local port, on every IPv4 address. data_callback runs on the
   dispatcher thread (with VELMOR_SERVICE_INLINE, on the poll thread) for every item; its results are added to a process-wide total, and once
   that total is not 0 every service's delivery ends for good. accept_callback (may be null;
   0 refuses the client) and closed_callback (may be null) run on the poll thread. 0
   with *out set, or -1 with *out untouched (and one start of the socket layer ended). The threads
   start before *out is written: the first callbacks may run before the caller holds it. */
VELMOR_API int32_t BeginService(int32_t mode, int32_t port, ConnectionFilter data_callback,
                                ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                                Service **out);
/** Stops and frees the service; ends one start of the socket layer. From a callback of the
   same service (data, accept, closed, drained) it returns at once, and the thread that runs
   the callback ends and frees the service when the callback returns. Otherwise it waits for
   the callback under way, if any, and for the reverse look-up of a new client's peer text
   under way, if any: on Linux one try of a second at each name server the system names, under
   Windows as long as the system's look-up takes. */
VELMOR_API void FinishService(Service *service);
/** Begins a service, as BeginService does, on a socket the application already has instead of
   a port: for SERVICE_STREAM and SERVICE_STREAM_ONCE an IPv4 stream socket that listens, for
   SERVICE_DATAGRAM an IPv4 datagram socket bound to its port (such as the socket a supervisor
   hands a process it starts). VELMOR_SERVICE_INLINE may be ORed in, VELMOR_SERVICE_SHARED_PORT
   not (the socket is bound already). The socket is taken as it is, with its options and its
   address, and switched to non-blocking mode; from then on it is the service's, and
   FinishService closes it. 0 with *out set; -1 with *out untouched and one start of the socket
   layer ended (as when BeginService fails), EINVAL / WSAEINVAL, for a socket of another kind or
   a handle that is no socket, another mode, or a null data callback. A socket refused is never
   closed: it stays the application's, as it was (ENOMEM / WSAENOBUFS when the service's
   threads cannot start: then it is left open, in non-blocking mode). */
VELMOR_API int32_t BeginServiceOnSocket(int32_t mode, velmor_socket socket,
                                        ConnectionFilter data_callback,
                                        ConnectionFilter accept_callback,
                                        ConnectionNotify closed_callback, Service **out);

}

#endif
