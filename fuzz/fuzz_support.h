// What the fuzz targets share: a reader of the input that scripts a run, raw loopback peers on
// plain POSIX sockets (the targets run on Linux only), bounded waits, and the check that turns
// a broken promise into a crash the fuzzer keeps.
//
// A run is decided by its input alone: no time, no random number and no address comes from
// anywhere else. The waits are bounds that catch a hang, never what decides a step.
#ifndef VELMOR_FUZZ_SUPPORT_H
#define VELMOR_FUZZ_SUPPORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "velmor.h"

namespace fuzz {

// A broken promise: says which and aborts, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail = std::string()) {
    std::fprintf(stderr, "fuzz: promise broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}
inline void check(bool holds, const char *what, const std::string &detail = std::string()) {
    if (!holds) fail(what, detail);
}

// With FUZZ_TRACE set in the environment, a target says what it does, to follow a finding.
inline bool tracing() {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
}
#define FUZZ_TRACE(...)                                                                      \
    do {                                                                                     \
        if (fuzz::tracing()) std::fprintf(stderr, "trace: " __VA_ARGS__);                    \
    } while (0)

// The input, read from the front; once it runs out every read gives 0.
class Script {
public:
    Script(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    uint32_t number() {
        const uint32_t low = word();
        return low | (static_cast<uint32_t>(word()) << 16);
    }
    // Up to `most` bytes, as many as the next byte says (fewer where the input ends).
    std::string bytes(std::size_t most = 255) {
        std::size_t count = byte();
        if (count > most) count = most;
        if (count > size_ - at_) count = at_ < size_ ? size_ - at_ : 0;
        std::string out(reinterpret_cast<const char *>(data_ + at_), count);
        at_ += count;
        return out;
    }
    // The rest of the input.
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(data_ + at_), at_ < size_ ? size_ - at_ : 0);
        at_ = size_;
        return out;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Byte `offset` of a pattern whose 32-bit counters show a lost, doubled or swapped block where
// it happened.
inline char pattern_byte(uint64_t offset) {
    const uint64_t counter = offset / 4;
    return static_cast<char>((counter >> (8 * (offset % 4))) & 0xFF);
}
inline std::string pattern(uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) out[i] = pattern_byte(offset + i);
    return out;
}

// Polls `condition` until it holds or `bound_ms` passes (a bound for a hang, not a step).
inline bool wait_until(const std::function<bool()> &condition, int bound_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Begins a service of `mode` on port 0, in the inline form where asked, with the start of the
// socket layer it ends itself beside the run's own (IP_OPEN twice): the service, its port in
// *port. Any failure is a broken promise.
Service *begin_service(int32_t mode, bool inline_form, ConnectionFilter data,
                       ConnectionFilter accept, ConnectionNotify closed, uint16_t *port);

// The process's open descriptors.
int open_descriptors();

// Where the first and the second string first differ, and a few bytes around it, for a
// message.
std::string first_difference(const std::string &expected, const std::string &got);

// A stream socket of a raw peer, connected to 127.0.0.1:port, non-blocking, with small buffers
// so that what it does not read stays on the service's side.
class StreamPeer {
public:
    StreamPeer() = default;
    ~StreamPeer() { close(); }
    StreamPeer(const StreamPeer &) = delete;
    StreamPeer &operator=(const StreamPeer &) = delete;

    bool connect(uint16_t port, int buffer = 4096);
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t local_port() const;

    // Sends every byte, reading what comes meanwhile into received (so that a service that
    // answers what it reads is never stuck behind this peer); false if the bytes could not go
    // within `bound_ms` or the send failed.
    bool send_all(const std::string &bytes, int bound_ms = 5000);
    // Reads what is there now into received. False once the stream has ended (end or reset).
    bool read_available();
    // Reads until the end of the stream or a reset, within `bound_ms`: false on the bound.
    bool read_to_end(int bound_ms = 5000);
    void shut_send();
    // Closes with a reset (linger 0).
    void reset();
    void close();
    // The peer's own ends, each made once and kept: its half-close (none after a reset), and
    // its reset.
    void half_close() {
        if (shut || aborted) return;
        shut_send();
        shut = true;
    }
    void abort_once() {
        if (aborted) return;
        reset();
        aborted = true;
    }

    bool shut = false;
    bool aborted = false;
    std::string received;
    bool ended = false;      // the stream's end was read
    bool was_reset = false;  // a read failed (a reset, mostly)
    int read_error = 0;

private:
    int fd_ = -1;
};

// A datagram socket of a raw peer, bound to 127.0.0.1 and a port of its own.
class DatagramPeer {
public:
    DatagramPeer() = default;
    ~DatagramPeer() { close(); }
    DatagramPeer(const DatagramPeer &) = delete;
    DatagramPeer &operator=(const DatagramPeer &) = delete;

    bool open();
    bool valid() const { return fd_ >= 0; }
    uint16_t port() const;
    bool send_to(uint16_t port, const std::string &bytes);
    // One datagram within `bound_ms`; false if none came. *from_port: its sender's port.
    bool receive(std::string *bytes, int bound_ms, uint16_t *from_port = nullptr);
    void close();

private:
    int fd_ = -1;
};

// A listening stream socket on 127.0.0.1 and a free port.
class Listener {
public:
    Listener() = default;
    ~Listener() { close(); }
    bool open();
    uint16_t port() const { return port_; }
    // The next connection within `bound_ms`, non-blocking, or -1.
    int accept(int bound_ms = 5000);
    void close();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace fuzz

#endif
