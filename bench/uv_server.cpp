// The libuv peer: one loop on one thread, as libuv is normally used. Each read is answered
// with uv_try_write, falling back to a queued uv_write with its own copy when the socket
// cannot take it all at once; the single-read mode stops reading, replies and closes. The
// bulk mode answers every read with uv_write and a copy of the read (the read buffer is the
// next read's), which libuv queues behind what the socket has not taken yet.
// Usage: bench_uv_server echo|count|once|bulk PORT   (stops when standard input ends)
#include "bench_util.h"

#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<uint64_t> handled{0};
bool once_mode = false;

struct Client {
    uv_tcp_t handle;
    char buffer[4096];  // each read is answered before the next one, so one buffer is enough
};

struct QueuedWrite {
    uv_write_t request;
    char bytes[4096];
};

void on_closed(uv_handle_t *handle) { delete static_cast<Client *>(handle->data); }

void close_client(uv_stream_t *stream) {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(stream)))
        uv_close(reinterpret_cast<uv_handle_t *>(stream), on_closed);
}

void on_written(uv_write_t *request, int) {
    uv_stream_t *stream = request->handle;
    std::free(request);
    if (once_mode) close_client(stream);
}

void reply(uv_stream_t *stream, const char *bytes, size_t length) {
    uv_buf_t buffer = uv_buf_init(const_cast<char *>(bytes), static_cast<unsigned>(length));
    const int written = uv_try_write(stream, &buffer, 1);
    const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    if (written < 0 && written != UV_EAGAIN) {
        close_client(stream);
        return;
    }
    if (done == length) {
        if (once_mode) close_client(stream);
        return;
    }
    auto *queued = static_cast<QueuedWrite *>(std::malloc(sizeof(QueuedWrite)));
    std::memcpy(queued->bytes, bytes + done, length - done);
    buffer = uv_buf_init(queued->bytes, static_cast<unsigned>(length - done));
    uv_write(&queued->request, stream, &buffer, 1, on_written);
}

void allocate(uv_handle_t *handle, size_t, uv_buf_t *buffer) {
    Client *client = static_cast<Client *>(handle->data);
    *buffer = uv_buf_init(client->buffer, sizeof client->buffer);
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buffer) {
    if (nread < 0) {  // end of stream or an error
        close_client(stream);
        return;
    }
    if (nread == 0) return;  // nothing this time
    handled.fetch_add(1, std::memory_order_relaxed);
    if (once_mode) uv_read_stop(stream);
    reply(stream, buffer->base, static_cast<size_t>(nread));
}

struct BulkClient {
    uv_tcp_t handle;
    char buffer[65536];  // libuv's suggested read size; each read is copied before the next
};

void on_bulk_closed(uv_handle_t *handle) { delete static_cast<BulkClient *>(handle->data); }

void close_bulk_client(uv_stream_t *stream) {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(stream)))
        uv_close(reinterpret_cast<uv_handle_t *>(stream), on_bulk_closed);
}

void allocate_bulk(uv_handle_t *handle, size_t, uv_buf_t *buffer) {
    BulkClient *client = static_cast<BulkClient *>(handle->data);
    *buffer = uv_buf_init(client->buffer, sizeof client->buffer);
}

void on_bulk_written(uv_write_t *request, int) { std::free(request); }

void on_bulk_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buffer) {
    if (nread < 0) {
        close_bulk_client(stream);
        return;
    }
    if (nread == 0) return;
    handled.fetch_add(1, std::memory_order_relaxed);
    // The request and its copy of the bytes in one allocation, freed when the write is done.
    const size_t length = static_cast<size_t>(nread);
    auto *request = static_cast<uv_write_t *>(std::malloc(sizeof(uv_write_t) + length));
    char *copy = reinterpret_cast<char *>(request + 1);
    std::memcpy(copy, buffer->base, length);
    const uv_buf_t out = uv_buf_init(copy, static_cast<unsigned>(length));
    if (uv_write(request, stream, &out, 1, on_bulk_written) != 0) {
        std::free(request);
        close_bulk_client(stream);
    }
}

void on_bulk_connection(uv_stream_t *server, int status) {
    if (status < 0) return;
    BulkClient *client = new BulkClient;
    uv_tcp_init(server->loop, &client->handle);
    client->handle.data = client;
    uv_stream_t *stream = reinterpret_cast<uv_stream_t *>(&client->handle);
    if (uv_accept(server, stream) == 0) uv_read_start(stream, allocate_bulk, on_bulk_read);
    else close_bulk_client(stream);
}

void on_connection(uv_stream_t *server, int status) {
    if (status < 0) return;
    Client *client = new Client;
    uv_tcp_init(server->loop, &client->handle);
    client->handle.data = client;
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(&client->handle)) == 0) {
        uv_read_start(reinterpret_cast<uv_stream_t *>(&client->handle), allocate, on_read);
    } else {
        close_client(reinterpret_cast<uv_stream_t *>(&client->handle));
    }
}

char datagram_buffer[65536];

void allocate_datagram(uv_handle_t *, size_t, uv_buf_t *buffer) {
    *buffer = uv_buf_init(datagram_buffer, sizeof datagram_buffer);
}

void on_datagram(uv_udp_t *, ssize_t nread, const uv_buf_t *, const sockaddr *from, unsigned) {
    // nread 0 with no sender only says the socket is drained.
    if (nread > 0 || (nread == 0 && from)) handled.fetch_add(1, std::memory_order_relaxed);
}

void fail(const char *step, int code) {
    std::fprintf(stderr, "uv server: %s: %s\n", step, uv_strerror(code));
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    once_mode = mode == bench::Mode::Once;
    uv_loop_t *loop = uv_default_loop();
    sockaddr_in address{};
    uv_ip4_addr("127.0.0.1", port, &address);
    const sockaddr *bound = reinterpret_cast<const sockaddr *>(&address);

    uv_tcp_t server;
    uv_udp_t datagrams;
    int result = 0;
    if (mode == bench::Mode::Count) {
        uv_udp_init(loop, &datagrams);
        if ((result = uv_udp_bind(&datagrams, bound, UV_UDP_REUSEADDR)) != 0) fail("bind", result);
        uv_udp_recv_start(&datagrams, allocate_datagram, on_datagram);
    } else {
        uv_tcp_init(loop, &server);
        if ((result = uv_tcp_bind(&server, bound, 0)) != 0) fail("bind", result);
        result = uv_listen(reinterpret_cast<uv_stream_t *>(&server), SOMAXCONN,
                           mode == bench::Mode::Bulk ? on_bulk_connection : on_connection);
        if (result != 0) fail("listen", result);
        uv_os_fd_t listen_fd;
        if (uv_fileno(reinterpret_cast<uv_handle_t *>(&server), &listen_fd) == 0)
            bench::size_listener_buffers(listen_fd);
    }
    bench::exit_when_stdin_ends(&handled);
    bench::announce_ready();
    return uv_run(loop, UV_RUN_DEFAULT);
}
