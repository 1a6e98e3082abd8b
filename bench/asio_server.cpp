// The standalone asio peer: one io_context run on one thread, sessions kept alive by the
// shared_ptr that their pending handlers hold, as asio is normally used. A session reads only
// once its async_write is done, which is all the queueing a bulk echo needs; bulk mode only
// reads more at once.
// Usage: bench_asio_server echo|count|once|bulk PORT   (stops when standard input ends)
#include "bench_util.h"

#include <asio.hpp>

#include <atomic>
#include <memory>

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::atomic<uint64_t> handled{0};

// echo: read, write back, read again; once: read, write back, and the socket closes when
// the last handler lets go of the session.
template <std::size_t kBufferSize>
class Session : public std::enable_shared_from_this<Session<kBufferSize>> {
public:
    Session(tcp::socket socket, bool once) : socket_(std::move(socket)), once_(once) {}

    void read() {
        auto self = this->shared_from_this();
        socket_.async_read_some(asio::buffer(data_),
                                [this, self](std::error_code error, std::size_t length) {
                                    if (error) return;
                                    handled.fetch_add(1, std::memory_order_relaxed);
                                    write(length);
                                });
    }

private:
    void write(std::size_t length) {
        auto self = this->shared_from_this();
        asio::async_write(socket_, asio::buffer(data_, length),
                          [this, self](std::error_code error, std::size_t) {
                              if (!error && !once_) read();
                          });
    }

    tcp::socket socket_;
    bool once_;
    char data_[kBufferSize];
};

void accept(tcp::acceptor &acceptor, bench::Mode mode) {
    acceptor.async_accept([&acceptor, mode](std::error_code error, tcp::socket socket) {
        if (!error && mode == bench::Mode::Bulk)
            std::make_shared<Session<65536>>(std::move(socket), false)->read();
        else if (!error)
            std::make_shared<Session<4096>>(std::move(socket), mode == bench::Mode::Once)->read();
        accept(acceptor, mode);
    });
}

struct DatagramCounter {
    explicit DatagramCounter(asio::io_context &io, unsigned short port)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}

    void receive() {
        socket.async_receive_from(asio::buffer(data), sender,
                                  [this](std::error_code error, std::size_t) {
                                      if (!error) handled.fetch_add(1, std::memory_order_relaxed);
                                      receive();
                                  });
    }

    udp::socket socket;
    udp::endpoint sender;
    char data[2048];
};

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    asio::io_context io(1);  // one thread runs it: no locking inside asio
    try {
        const auto p = static_cast<unsigned short>(port);
        std::unique_ptr<tcp::acceptor> acceptor;
        std::unique_ptr<DatagramCounter> counter;
        if (mode == bench::Mode::Count) {
            counter = std::make_unique<DatagramCounter>(io, p);
            counter->receive();
        } else {
            // The constructor sets address reuse and listens with the system's maximum.
            acceptor = std::make_unique<tcp::acceptor>(
                io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
            bench::size_listener_buffers(acceptor->native_handle());
            accept(*acceptor, mode);
        }
        bench::exit_when_stdin_ends(&handled);
        bench::announce_ready();
        io.run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "asio server: %s\n", error.what());
        return 1;
    }
    return 0;
}
