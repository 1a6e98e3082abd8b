// The library's Connection: one socket as a client endpoint, a service session or an item.
#ifndef VELMOR_CONNECTION_H
#define VELMOR_CONNECTION_H

#include "base/allocation.h"
#include "connection/output_queue.h"
#include "connection/session_stage.h"
#include "platform/platform.h"
#include "velmor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmor {

using platform::Socket;
using platform::kNoSocket;

// The library's own reads take at most this many bytes at a time.
constexpr int32_t kReadSize = 4096;
// The send and receive buffers of client stream sockets and of accepted sessions.
constexpr int kClientBufferSize = 4096;
constexpr int kSessionBufferSize = 4096;
// The wait of a thread that serves live connections (a receiver thread, a persistent-session
// service's poll thread): one second and half a millisecond. It bounds how late such a thread
// sees a stop when its wake-up could not be opened.
constexpr timeval kLiveWait = {1, 500};

// Reads once from `socket` into `buffer` (at most `size` bytes) and returns a block with what
// came. *got is the count: 0 when the peer ended its stream, -1 when the read failed. Null
// when nothing came, or when the block could not be had (*got is then positive).
Block read_once(Socket socket, char *buffer, int32_t size, int32_t *got);

// A peer text holds at most 255 characters and its 0.
constexpr int kPeerNameCapacity = 256;

// An object's peer text. A session's and its items' is a dotted address or "<<Unknown>>", and
// a datagram item's its sender's address: at most 15 characters, kept inside the object. Only
// a longer one (the host text given to Connect) takes room of its own. So an idle session
// holds 16 bytes of peer text, not 256, and an item copies only what the text is.
class PeerText {
public:
    static constexpr std::size_t kInline = 16;  // "255.255.255.255" and its 0
    PeerText() { inline_[0] = '\0'; }
    char *get() { return long_ ? long_.get() : inline_; }
    const char *get() const { return long_ ? long_.get() : inline_; }
    bool empty() const { return get()[0] == '\0'; }
    // At most 255 characters of `text`; without the memory for a long text, its first 15.
    void set(const char *text);
    // The room for a text of at most 15 characters, which the caller writes.
    char *short_room() {
        long_.reset();
        return inline_;
    }

private:
    char inline_[kInline];
    std::unique_ptr<char[]> long_;
};

// The side of a service that its sockets go back to (the service object).
class SocketHome {
public:
    // The last holder of a socket lets go of it: the socket goes back to the poll thread,
    // the one thread that closes sockets it waits on, so that no number is reused under a
    // wait. Any thread.
    virtual void give_back(class ServiceSocket *socket) = 0;
    // A session that had reached its bound of undelivered items is below it again.
    virtual void resume_reading(class ServiceSocket *socket) = 0;
    // A socket's output queue is no longer empty: its poll thread waits for room to send it.
    virtual void output_waiting(class ServiceSocket *socket) = 0;
    // The last undelivered item of a session that is over is delivered: the session may be
    // gone now.
    virtual void last_item_delivered() = 0;

protected:
    ~SocketHome() = default;
};

// A socket that a service accepted: held by its session and by every item read from it.
class ServiceSocket {
public:
    // Undelivered items a persistent session may have before it is no longer read: each holds
    // at most its read size (4096 bytes unless the service's session buffer is larger), so a
    // session holds at most 64 KiB by default, and TCP's flow control slows that one client
    // while the rest go on.
    static constexpr int kMostUndelivered = 16;

    // Null when the memory cannot be had. Its Post output is counted into `counters` (if given).
    static ServiceSocket *create(Socket handle, SocketHome *home,
                                 OutputCounters *counters = nullptr);
    ServiceSocket(const ServiceSocket &) = delete;
    ServiceSocket &operator=(const ServiceSocket &) = delete;

    Socket handle() const { return handle_; }
    void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
    void let_go() {
        if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) home_->give_back(this);
    }
    // The poll thread, once it has it back: closes it and frees this.
    void close_and_free();

    // Poll thread: an item read from it is queued; whether the session has reached its bound.
    void count_queued() { undelivered_.fetch_add(1, std::memory_order_relaxed); }
    bool at_bound() const {
        return undelivered_.load(std::memory_order_acquire) >= kMostUndelivered;
    }
    // Any thread: an item read from it is delivered or dropped. The count never passes the
    // bound (the poll thread reads a session only below it, once a cycle), so the step down
    // from it is the one moment the session can be read again.
    void count_done() {
        const int before = undelivered_.fetch_sub(1, std::memory_order_acq_rel);
        if (before == kMostUndelivered) home_->resume_reading(this);
        if (before == 1 && over()) home_->last_item_delivered();
    }
    int undelivered() const { return undelivered_.load(std::memory_order_acquire); }

    // Set once its session's end is found or asked for: from then on it is read no more, and
    // the last of its items to be delivered wakes the poll thread, which waits for that before
    // the session is gone.
    void mark_over() { over_.store(true, std::memory_order_release); }
    bool over() const { return over_.load(std::memory_order_acquire); }
    // Whether the application may still add to its reply, so that the room callback comes for
    // it: true until EndSession, CloseSession or an abort. A client that finished its own
    // stream leaves it true: the rest of a long reply still goes to it.
    void end_reply() { reply_open_.store(false, std::memory_order_release); }
    bool reply_open() const { return reply_open_.load(std::memory_order_acquire); }
    // Poll thread: when its queued output, once its session is gone, last moved (the idle
    // limit's clock for a socket still flushing).
    int64_t output_moved_us = 0;
    // The most one read of it takes (the service's session buffer at its admission).
    int32_t read_size = kReadSize;

    // Post on a stream session or its item: the whole block, or -1 (see the public header).
    int32_t post(const char *bytes, int32_t length);
    // Whether Post output waits: a plain send now would overtake it.
    bool has_output() const { return output_.bytes() != 0; }
    int64_t output_bytes() const { return output_.bytes(); }
    // Whether queued output was dropped (an abort, a failed send): nothing may be sent after
    // it, or the client would see a hole.
    bool output_closed() const { return output_.closed(); }
    // Poll thread: whether the session is not read for its output (it goes on being read once
    // the poll thread has sent enough of it).
    bool output_above_mark() const { return output_.bytes() > OutputQueue::kHighWater; }
    // Poll thread, when the socket has room.
    OutputQueue::Flushed send_output(bool *fell_below_mark = nullptr) {
        return output_.flush(handle_, fell_below_mark);
    }
    // Any thread: a reset or an abort leaves nobody to read what is queued.
    void drop_output() { output_.drop(); }
    // Any thread: a single-read reply is out. Its sending side is shut down now, or once the
    // queue is out.
    void shut_send_after_output();

    // Set before the last let-go of a single-read connection whose reply is out: its poll
    // thread then waits for the client to finish before closing it (see lingering.h).
    void linger_when_closed() { linger_.store(true, std::memory_order_relaxed); }
    bool lingers() const { return linger_.load(std::memory_order_relaxed); }

    // The home's list of sockets given back.
    ServiceSocket *next = nullptr;

private:
    ServiceSocket(Socket handle, SocketHome *home) : handle_(handle), home_(home) {}
    ~ServiceSocket() = default;

    const Socket handle_;
    SocketHome *const home_;
    std::atomic<int> holders_{1};
    std::atomic<int> undelivered_{0};
    std::atomic<bool> linger_{false};
    std::atomic<bool> over_{false};
    std::atomic<bool> reply_open_{true};
    OutputQueue output_;
};

// A datagram endpoint's request-reply exchanges (datagram_exchange.cpp). Transact calls from
// several threads take their turns, one exchange at a time; and a socket that may still get
// the reply to a request whose Transact has given up is replaced by a new one (a new port), so
// that the late reply can never be taken for another request's.
struct DatagramExchange {
    DatagramExchange() = default;
    ~DatagramExchange();
    DatagramExchange(const DatagramExchange &) = delete;
    DatagramExchange &operator=(const DatagramExchange &) = delete;

    platform::Lock turn;
    // The socket the last replacement took out, closed at the next one or at the object's end:
    // a thread still in a send on it meets this dead socket, never a later one with its number.
    Socket replaced = kNoSocket;
};

// How an object holds its socket, which decides what its end does to the socket.
enum class SocketHold : uint8_t {
    Owns,     // a client endpoint: closes it
    Shares,   // a service's session and its items: let go of the service socket
    Borrows,  // a datagram item: the service's listening socket, left alone
};

struct Ipv4Destination {
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
};

// The state of a client connection's receiver thread. Only a client stream connection opened
// with a receive callback has one: sessions, and the items made for every read and every
// datagram, carry none of it (its event, thread and wake-up cost work to make and to end).
struct Receiver {
    Receiver() = default;
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    ConnectionNotify receive_callback = nullptr;
    ConnectionNotify close_callback = nullptr;
    // 1 while the thread is to keep running.
    std::atomic<int32_t> receiving{0};
    // The thread's id while it runs (0 otherwise), which tells a Release from its own
    // callback, which cannot wait for the thread, from one on any other thread.
    std::atomic<uint64_t> thread_id{0};
    // A callback released the object: the receiver thread frees it once the callback is over.
    // Only the receiver thread reads or writes it.
    bool released_by_callback = false;
    // A failed receiver's socket (or one a callback closed), shut down and out of the
    // connection's `socket`, but closed only at Release: see ConnectionObject::retire().
    Socket retired_socket = kNoSocket;
    platform::Event stopped_event;
    // Lets Release end the thread's wait at once instead of after its time-out.
    platform::Wakeup wakeup;
    platform::Thread thread;
};

class ConnectionObject final : public ::Connection {
public:
    ConnectionObject() = default;
    ~ConnectionObject();
    ConnectionObject(const ConnectionObject &) = delete;
    ConnectionObject &operator=(const ConnectionObject &) = delete;

    // The named constructors; each is null when the memory cannot be had.
    // A client endpoint, which owns the socket it connects or opens.
    static ConnectionObject *create_client() { return create_object<ConnectionObject>(); }
    // A session of a service on a socket it accepted, which the session now holds.
    static ConnectionObject *create_session(ServiceSocket *socket, uint32_t id);
    // A datagram item, which borrows the service's listening socket and answers `sender`
    // (its peer text and its destination). With `length` > 0 it carries a copy of the
    // datagram's bytes in the same allocation: one per datagram.
    static ConnectionObject *create_datagram_item(Socket listen_socket, const char *bytes,
                                                  int32_t length, const platform::Sender &sender);
    // Every object goes back this way, the item that was allocated with room for its
    // datagram too (a sized delete would name a size it was not allocated with).
    static void operator delete(void *object) noexcept { ::operator delete(object); }

    // The item of a persistent session's read: a field-by-field copy that shares the
    // session's socket, takes over its block and counts as undelivered until it ends. Null
    // when memory runs out; the session then keeps its block.
    ConnectionObject *copy_as_item();

    uint32_t GetId() override { return id; }
    char *GetData() override { return data.get(); }
    char *GetPeerName() override;
    int32_t GetDataLength() override { return data_length; }
    velmor_socket GetSocket() override { return current_socket(); }
    int32_t Receive(char *buffer, int32_t *size, struct timeval *timeout) override;
    int32_t Send(const char *bytes, int32_t length) override;
    int32_t Transact(const char *bytes, int32_t length, char *buffer, int32_t *size,
                     struct timeval *timeout) override;
    int32_t Connect(const char *host, int32_t port) override;
    void Close() override;
    void Release() override;
    int32_t OpenDatagram(const char *host, int32_t port) override;
    int32_t SendDatagram(const char *bytes, int32_t length) override;
    int32_t Post(const char *bytes, int32_t length) override;
    int32_t QueuedBytes() override;

    // Starts the receiver thread with these callbacks. False, with nothing started and no
    // receiver kept, when its state, event or thread cannot be had.
    bool start_receiver(ConnectionNotify on_receive, ConnectionNotify on_close);
    // The receiver thread, before each callback: whether no Release has stopped it.
    bool still_receiving() const {
        return receiver->receiving.load(std::memory_order_acquire) == 1;
    }

    Socket current_socket() const { return socket.load(std::memory_order_relaxed); }
    // The service socket of a session or its item, or null.
    ServiceSocket *service_socket() const { return shared; }
    // Keeps the new block and its length; the block held before is released.
    void take_block(Block block, int32_t length);

    // The fields: first those every Connection has, then this library's own.
    ConnectionObject *next = nullptr;
    // Atomic because the receiver thread clears it while the application may be sending.
    std::atomic<Socket> socket{kNoSocket};
    Ipv4Destination remote_address;
    PeerText peer_name;
    uint32_t id = 0;
    Block data;
    int32_t data_length = 0;

    // A client's receiver, from its thread's start until the object ends; null otherwise.
    std::unique_ptr<Receiver> receiver;
    // A client's datagram endpoint, from its first OpenDatagram on; null otherwise.
    std::unique_ptr<DatagramExchange> exchange;
    // A session's or item's hold on its service socket (null otherwise).
    ServiceSocket *shared = nullptr;
    SocketHold hold = SocketHold::Owns;
    // An item that counts among its session's undelivered ones.
    bool counted = false;
    // A client's datagram endpoint (OpenDatagram): its Transact is a datagram and its reply.
    bool datagram_endpoint = false;
    // An item that carries no data but the end of its session, queued behind the session's
    // last item for the drained callback.
    bool end_of_session = false;
    // Whether the poll thread put this session into the sets of its current wait (for reading;
    // for its output); one admitted since (possibly with a just-freed handle number) must not
    // be taken as ready.
    bool in_wait = false;
    bool in_write_wait = false;
    // An item that carries no data but word that its session has room for more output, for
    // the room callback.
    bool room_signal = false;
    // A session's stage of life (service/session_life.cpp).
    SessionLife life;

    // Whether an item counts among a service's undelivered input: ends and room signals are
    // no input.
    bool is_input() const { return !end_of_session && !room_signal; }

private:
    // Ends this object's hold on its socket, as the hold says.
    void let_go_of_socket();
    void own_from_now_on();
    // Shuts a socket taken out of `socket` down and keeps its number, closed only at the
    // object's end: a thread still inside a send or receive on it wakes, and meets this dead
    // socket, never a later one that got its number.
    void retire(Socket handle);
    // Takes the socket out of `socket` and retires it: a Send after this fails, whether or not
    // the shutdown took.
    void retire_current();
    // Release on the receiver thread (from one of its callbacks), and on any other thread.
    void release_from_callback();
    void stop_receiver();
    // Sends all `length` bytes, in as many sends as it takes on a blocking socket: false as
    // soon as one fails or sends nothing.
    bool send_whole(Socket handle, const char *bytes, int32_t length);
    int32_t transact_datagram(const char *bytes, int32_t length, char *buffer, int32_t *size,
                              struct timeval *timeout);
    // The first datagram from the destination within the time-out, as Receive reads it.
    int32_t receive_reply(Socket handle, char *buffer, int32_t wanted, struct timeval *timeout,
                          bool *answered);
    // After an exchange that got no reply: the endpoint goes on on a new socket.
    void replace_datagram_socket();
    friend void receiver_body(void *argument);
};

// Resolves a host text: look-up first, then the address-text parser. When neither gives an
// address, the error code says the name was not found.
uint32_t resolve_host(const char *host);
// The same for a datagram destination, which must be real: false (the name was not found) for
// a null or empty host and for text that gives no address. The broadcast address, which is
// also what text that does not parse gives, counts only where the host text names it.
bool resolve_destination(const char *host, uint32_t *address);

// A failed call's result, -1, with why it failed in the platform's error code.
int32_t failed(platform::Failure why);

void receiver_body(void *argument);

}  // namespace velmor

#endif
