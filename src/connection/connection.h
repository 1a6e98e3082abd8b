// The library's Connection: one socket as a client endpoint, a service session or an item.
#ifndef VELMOR_CONNECTION_H
#define VELMOR_CONNECTION_H

#include "frame/allocation.h"
#include "platform/platform.h"
#include "velmor.h"

#include <atomic>
#include <cstdint>

namespace velmor {

using platform::Socket;
using platform::kNoSocket;

constexpr int32_t kReadSize = 4096;
constexpr int kPeerNameCapacity = 256;

// A socket held by a persistent stream session and by the items copied from it. The last
// holder to let go closes it, so an item that outlives its session keeps a dead but reserved
// handle: the number cannot be handed to a later connection while the item can still use it.
class SharedSocket {
public:
    explicit SharedSocket(Socket handle) : handle_(handle) {}
    SharedSocket(const SharedSocket &) = delete;
    SharedSocket &operator=(const SharedSocket &) = delete;

    void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
    void let_go() {
        if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        platform::close_socket(handle_);
        delete this;
    }

private:
    ~SharedSocket() = default;
    std::atomic<int> holders_{1};
    Socket handle_;
};

struct Ipv4Destination {
    bool set = false;
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
};

class ConnectionObject final : public ::Connection {
public:
    ConnectionObject() = default;
    ~ConnectionObject();
    ConnectionObject(const ConnectionObject &) = delete;
    ConnectionObject &operator=(const ConnectionObject &) = delete;

    static ConnectionObject *create() { return create_object<ConnectionObject>(); }

    // The item of a persistent session's read: a field-by-field copy that shares the
    // session's socket and takes over its block. Null when memory runs out; the session then
    // keeps its block.
    ConnectionObject *copy_as_item();

    uint32_t GetId() override { return id; }
    char *GetData() override { return data.get(); }
    char *GetPeerName() override { return peer_name; }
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

    // Starts the receiver thread with these callbacks. False, with nothing started, when its
    // event or thread cannot be created.
    bool start_receiver(ConnectionNotify on_receive, ConnectionNotify on_close);

    Socket current_socket() const { return socket.load(std::memory_order_relaxed); }
    // Lets go of the socket without closing it when it belongs to someone else (a datagram
    // item's listening socket); a shared one is closed only if this was its last holder.
    void forget_socket();
    // Keeps the new block and its length; the block held before is released.
    void take_block(Block block, int32_t length);

    // The fields, in the order the design gives them.
    ConnectionObject *next = nullptr;
    // Atomic because the receiver thread clears it while the application may be sending.
    std::atomic<Socket> socket{kNoSocket};
    Ipv4Destination remote_address;
    platform::Event stopped_event;
    ConnectionNotify receive_callback = nullptr;
    ConnectionNotify close_callback = nullptr;
    std::atomic<int32_t> receiving{0};
    platform::Thread receiver_thread;
    char peer_name[kPeerNameCapacity] = {};
    uint32_t id = 0;
    Block data;
    int32_t data_length = 0;

    // Set while the socket is shared with items (persistent sessions only).
    SharedSocket *shared = nullptr;
    // A failed receiver's socket, shut down and out of `socket`, but closed only at Release:
    // a send racing the failure must meet this dead socket, never a later one with its number.
    Socket retired_socket = kNoSocket;
    // Lets Release end the receiver's wait at once instead of after its time-out.
    platform::Wakeup receiver_wakeup;
    // Whether the poll thread put this session into the sets of its current wait; one
    // admitted since (possibly with a just-freed handle number) must not be taken as ready.
    bool in_wait = false;

private:
    void drop_socket();
    friend void receiver_body(void *argument);
};

// Resolves a host text: look-up first, then the address-text parser.
uint32_t resolve_host(const char *host);

void receiver_body(void *argument);

}  // namespace velmor

#endif
