#include "connection/connection.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmor {

namespace {

// Opens, prepares and connects a client stream socket in the order the sockets layer sees it:
// address reuse, the destination, 4096-byte buffers, then a blocking connect. kNoSocket on any
// failure, with nothing left open.
Socket connect_stream(const char *host, uint16_t port) {
    Socket socket = platform::open_stream_socket();
    if (socket == kNoSocket) return kNoSocket;
    using platform::SocketOption;
    uint32_t address = platform::kAddressNone;
    if (!platform::set_option(socket, SocketOption::ReuseAddress, 1) ||
        (address = resolve_host(host)) == platform::kAddressNone ||
        !platform::set_option(socket, SocketOption::SendBuffer, kClientBufferSize) ||
        !platform::set_option(socket, SocketOption::ReceiveBuffer, kClientBufferSize) ||
        !platform::connect_to(socket, address, port)) {
        const platform::ErrorKept kept;
        platform::close_socket(socket);
        return kNoSocket;
    }
    // Idle 60 s before the first probe, as a service's sessions have by default: a server that
    // vanished ends the connection within two minutes instead of never.
    platform::keep_alive(socket, 60);
    return socket;
}

}  // namespace

Block read_once(Socket socket, char *buffer, int32_t size, int32_t *got) {
    *got = platform::receive_bytes(socket, buffer, size);
    return *got > 0 ? make_block(buffer, *got) : nullptr;
}

uint32_t resolve_host(const char *host) {
    uint32_t address = platform::kAddressNone;
    if (host && !platform::lookup_host(host, &address)) address = platform::parse_address(host);
    if (address == platform::kAddressNone) platform::set_failure(platform::Failure::NameNotFound);
    return address;
}

bool resolve_destination(const char *host, uint32_t *address) {
    if (!host || !*host) return false;
    if (platform::lookup_host(host, address)) return true;
    *address = platform::parse_address(host);
    return *address != platform::kAddressNone || std::strcmp(host, "255.255.255.255") == 0;
}

ServiceSocket *ServiceSocket::create(Socket handle, SocketHome *home, OutputCounters *counters) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    ServiceSocket *socket = new (std::nothrow) ServiceSocket(handle, home);
    if (socket) socket->output_.count_into(counters);
    return socket;
}

int32_t ServiceSocket::post(const char *bytes, int32_t length) {
    using Posted = OutputQueue::Posted;
    switch (output_.post(handle_, bytes, length)) {
        case Posted::QueuedFirst: home_->output_waiting(this); return length;
        case Posted::Sent:
        case Posted::Queued: return length;
        case Posted::Full: return failed(platform::Failure::WouldBlock);
        case Posted::Failed: return -1;
        case Posted::NoMemory: return failed(platform::Failure::NoResources);
        case Posted::Closed: return failed(platform::Failure::NoSocket);
        case Posted::CutShort: break;
    }
    // A stream with a hole in it would be taken for the whole one: the client sees a reset
    // instead.
    platform::shutdown_both(handle_);
    output_.drop();
    return failed(platform::Failure::NoResources);
}

void ServiceSocket::shut_send_after_output() {
    // Nothing can be posted after the reply is out: with nothing queued now, nothing will be.
    if (!has_output() || !output_.shut_send_when_flushed()) platform::shutdown_send(handle_);
}

void ServiceSocket::close_and_free() {
    platform::close_socket(handle_);
    delete this;
}

Receiver::~Receiver() {
    if (retired_socket != kNoSocket) platform::close_socket(retired_socket);
}

ConnectionObject::~ConnectionObject() { let_go_of_socket(); }

ConnectionObject *ConnectionObject::create_session(ServiceSocket *socket, uint32_t id) {
    ConnectionObject *session = create_object<ConnectionObject>();
    if (!session) return nullptr;
    session->hold = SocketHold::Shares;
    session->shared = socket;
    session->socket.store(socket->handle(), std::memory_order_relaxed);
    session->id = id;
    return session;
}

ConnectionObject *ConnectionObject::create_datagram_item(Socket listen_socket, const char *bytes,
                                                         int32_t length,
                                                         const platform::Sender &sender) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    const std::size_t room = length > 0 ? static_cast<std::size_t>(length) + 1 : 0;
    void *memory = ::operator new(sizeof(ConnectionObject) + room, std::nothrow);
    if (!memory) return nullptr;
    auto *item = new (memory) ConnectionObject;
    item->hold = SocketHold::Borrows;
    item->socket.store(listen_socket, std::memory_order_relaxed);
    // A read that failed may not know its sender: such an item has none to answer. Its peer
    // text is written when it is asked for (GetPeerName): most callbacks never ask, and the
    // poll thread makes an item for every datagram.
    if (sender.port != 0) {
        item->remote_address.address = sender.address;
        item->remote_address.port = sender.port;
    }
    if (room) {
        char *storage = reinterpret_cast<char *>(item + 1);
        item->take_block(place_block(storage, bytes, length), length);
    }
    return item;
}

// The text may be this object's own (a Connect to the host it names): it is copied before
// the room that holds it is let go.
void PeerText::set(const char *text) {
    const std::size_t length = std::min<std::size_t>(std::strlen(text), kPeerNameCapacity - 1);
    std::unique_ptr<char[]> room;
    if (length >= kInline) room.reset(new (std::nothrow) char[length + 1]);
    if (room) {
        std::memcpy(room.get(), text, length);
        room[length] = '\0';
    } else {
        const std::size_t kept = std::min(length, kInline - 1);
        std::memmove(inline_, text, kept);
        inline_[kept] = '\0';
    }
    long_ = std::move(room);
}

char *ConnectionObject::GetPeerName() {
    // A datagram item's sender, as dotted text, on the first ask (within its data callback,
    // on the one thread that holds the item).
    if (hold == SocketHold::Borrows && peer_name.empty() && remote_address.port != 0)
        platform::format_address(remote_address.address, peer_name.short_room(),
                                 PeerText::kInline);
    return peer_name.get();
}

ConnectionObject *ConnectionObject::copy_as_item() {
    ConnectionObject *item = create_session(shared, id);
    if (!item) return nullptr;
    shared->hold();
    shared->count_queued();
    item->counted = true;
    item->remote_address = remote_address;
    item->peer_name.set(peer_name.get());
    item->data = std::move(data);
    item->data_length = data_length;
    data_length = 0;
    return item;
}

void ConnectionObject::let_go_of_socket() {
    const Socket handle = socket.exchange(kNoSocket, std::memory_order_relaxed);
    switch (hold) {
        case SocketHold::Owns:
            if (handle != kNoSocket) platform::close_socket(handle);
            break;
        case SocketHold::Borrows: break;
        case SocketHold::Shares:
            if (!shared) break;
            if (counted) shared->count_done();
            counted = false;
            shared->let_go();
            shared = nullptr;
            break;
    }
}

// A connection that takes a new socket of its own stops holding any service's.
void ConnectionObject::own_from_now_on() {
    if (hold == SocketHold::Owns) return;
    let_go_of_socket();
    hold = SocketHold::Owns;
}

void ConnectionObject::take_block(Block block, int32_t length) {
    data = std::move(block);
    data_length = length;
}

using platform::Failure;

int32_t failed(Failure why) {
    platform::set_failure(why);
    return -1;
}

int32_t ConnectionObject::Receive(char *buffer, int32_t *size, struct timeval *timeout) {
    if (!size) return failed(Failure::InvalidArgument);
    const int32_t wanted = *size;
    *size = 0;
    const Socket handle = current_socket();
    // Without a socket the wait would last its whole time-out (for ever, without one) for
    // nothing; a negative size could never be read.
    if (handle == kNoSocket) return failed(Failure::NoSocket);
    if (wanted < 0) return failed(Failure::InvalidArgument);
    // The wait says why it found nothing: the time-out, or its own failure.
    if (!platform::wait_readable(handle, timeout)) return -1;
    const int32_t got = platform::receive_bytes(handle, buffer, wanted);
    if (got >= 1) {
        *size = got;
        return 0;
    }
    // A read that failed has said why; one of 0 bytes is the peer's end, unless none was asked.
    if (got == 0)
        platform::set_failure(wanted == 0 ? Failure::InvalidArgument : Failure::PeerEnded);
    return -1;
}

int32_t ConnectionObject::Send(const char *bytes, int32_t length) {
    const Socket handle = current_socket();
    if (handle == kNoSocket) return failed(Failure::NoSocket);
    // A direct send would overtake what Post queued (the queue goes out as the client reads),
    // or follow what was dropped of it.
    if (shared && shared->has_output()) return failed(Failure::WouldBlock);
    if (shared && shared->output_closed()) return failed(Failure::NoSocket);
    return platform::send_bytes(handle, bytes, length);
}

bool ConnectionObject::send_whole(Socket handle, const char *bytes, int32_t length) {
    // One send at least, as a lone Send would make, even of no bytes.
    int32_t done = 0;
    do {
        const int32_t sent = platform::send_bytes(handle, bytes + done, length - done);
        if (sent < 0 || (sent == 0 && length > 0)) return false;
        done += sent;
    } while (done < length);
    return true;
}

int32_t ConnectionObject::Transact(const char *bytes, int32_t length, char *buffer, int32_t *size,
                                   struct timeval *timeout) {
    // A reply to a request cut short would be taken for the reply to the whole one: a request
    // that cannot go whole fails, and reads nothing. A signal may cut a blocking send short; a
    // non-blocking item's send stops where its buffer is full.
    const Socket handle = current_socket();
    if (handle != kNoSocket && datagram_endpoint)
        return transact_datagram(bytes, length, buffer, size, timeout);
    if (handle == kNoSocket || !send_whole(handle, bytes, length)) {
        if (size) *size = 0;
        return handle == kNoSocket ? failed(Failure::NoSocket) : -1;
    }
    return Receive(buffer, size, timeout);
}

int32_t ConnectionObject::Connect(const char *host, int32_t port) {
    if (!host) return -1;
    const Socket opened = connect_stream(host, platform::low_port_bits(port));
    if (opened == kNoSocket) return -1;
    own_from_now_on();
    socket.store(opened, std::memory_order_relaxed);
    datagram_endpoint = false;
    peer_name.set(host);
    // `next` stays: a client's is null already, and a session's or item's links its service's
    // list or batch, which a null here would cut, losing everything behind it.
    take_block(nullptr, 0);
    return 0;
}

void ConnectionObject::retire(Socket handle) {
    platform::shutdown_both(handle);
    Socket &retired = receiver->retired_socket;
    if (retired != kNoSocket) platform::close_socket(retired);
    retired = handle;
}

void ConnectionObject::retire_current() {
    const Socket handle = socket.exchange(kNoSocket, std::memory_order_relaxed);
    if (handle != kNoSocket) retire(handle);
}

void ConnectionObject::Close() {
    // A callback's Close, with CloseConnection perhaps shutting the socket down on another
    // thread meanwhile: its number stays taken until the object ends.
    if (receiver) {
        retire_current();
        return;
    }
    let_go_of_socket();
}

void ConnectionObject::Release() {
    // A connection keeps its receiver only once the thread started, so a receiver here is one
    // that runs or has ended by itself.
    if (!receiver) {
        delete this;
        return;
    }
    if (receiver->thread_id.load(std::memory_order_relaxed) == platform::current_thread_id()) {
        release_from_callback();
        return;
    }
    stop_receiver();
    delete this;
}

void ConnectionObject::stop_receiver() {
    receiver->receiving.store(0, std::memory_order_release);
    receiver->wakeup.trigger();
    // A callback may be blocked in a send to a peer that does not read, or in a receive: the
    // shut-down socket wakes it. The number stays taken until the object ends.
    const Socket handle = current_socket();
    if (handle != kNoSocket) platform::shutdown_both(handle);
    receiver->stopped_event.wait();
    receiver->thread.join();
}

// The callback cannot wait for its own thread: it ends the connection (no callback starts
// after this, and the peer sees the end at once) and leaves the freeing to the receiver
// thread, once the callback has returned. The socket leaves `socket` too, so a Send the
// callback makes after this fails even where the shutdown did not take.
void ConnectionObject::release_from_callback() {
    if (receiver->released_by_callback) return;
    receiver->released_by_callback = true;
    receiver->receiving.store(0, std::memory_order_relaxed);
    retire_current();
}

int32_t ConnectionObject::OpenDatagram(const char *host, int32_t port) {
    // A host that gives no address would leave sends to nowhere, or to the broadcast address
    // that a failed parse gives: the open fails instead, before any socket is made.
    uint32_t address = 0;
    if (!resolve_destination(host, &address)) return failed(Failure::NameNotFound);
    if (!exchange) exchange.reset(create_object<DatagramExchange>());
    if (!exchange) return failed(Failure::NoResources);
    const Socket opened = platform::open_datagram_socket();
    if (opened == kNoSocket) return -1;
    own_from_now_on();
    socket.store(opened, std::memory_order_relaxed);
    datagram_endpoint = true;
    remote_address.address = address;
    remote_address.port = platform::low_port_bits(port);
    return 0;
}

int32_t ConnectionObject::SendDatagram(const char *bytes, int32_t length) {
    const Socket handle = current_socket();
    // One send-to, whatever the object: to no address (all zero) where none was set, which
    // the socket layer refuses on a datagram socket and ignores on a connected stream.
    if (handle == kNoSocket) return failed(Failure::NoSocket);
    return platform::send_to(handle, bytes, length, remote_address.address, remote_address.port);
}

int32_t ConnectionObject::Post(const char *bytes, int32_t length) {
    if (length < 0) return failed(Failure::InvalidArgument);
    // Refused before anything is looked at: behind queued output it would reach the copy.
    if (!bytes && length > 0) return failed(Failure::BadAddress);
    const Socket handle = current_socket();
    if (handle == kNoSocket) return failed(Failure::NoSocket);
    switch (hold) {
        case SocketHold::Owns: return send_whole(handle, bytes, length) ? length : -1;
        case SocketHold::Shares:
            if (length == 0) return 0;
            return shared ? shared->post(bytes, length) : failed(Failure::NoSocket);
        case SocketHold::Borrows: break;
    }
    const int32_t sent = SendDatagram(bytes, length);
    return sent == length ? length : -1;
}

int32_t ConnectionObject::QueuedBytes() {
    // The queue never holds more than the cap, which an int32_t holds.
    return hold == SocketHold::Shares && shared ? static_cast<int32_t>(shared->output_bytes()) : 0;
}

bool ConnectionObject::start_receiver(ConnectionNotify on_receive, ConnectionNotify on_close) {
    std::unique_ptr<Receiver> made(create_object<Receiver>());
    if (!made || !made->stopped_event.create()) {
        platform::set_failure(Failure::NoResources);
        return false;
    }
    made->receive_callback = on_receive;
    made->close_callback = on_close;
    // Without a wake-up the receiver still stops, only within its wait's time-out.
    made->wakeup.open();
    made->receiving.store(1, std::memory_order_relaxed);
    receiver = std::move(made);
    // Once started, the thread may call back, and a callback may end the object: nothing
    // here touches it after the start.
    if (receiver->thread.start(&receiver_body, this)) return true;
    receiver.reset();
    platform::set_failure(Failure::NoResources);
    return false;
}

}  // namespace velmor
