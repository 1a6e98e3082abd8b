// The module's exports. Each one catches whatever could escape and turns it into its
// integer result: nothing is thrown across the boundary.
#include "connection/connection.h"
#include "service/service.h"
#include "velmor.h"

using velmor::ConnectionObject;

extern "C" {

VELMOR_API int32_t IP_OPEN(void) { return velmor::platform::start_sockets(); }

VELMOR_API int32_t IP_CLOSE(void) { return velmor::platform::end_sockets(); }

VELMOR_API uint32_t resolve_addr(const char *host) {
    try {
        return velmor::resolve_host(host);
    } catch (...) {
        return velmor::platform::kAddressNone;
    }
}

VELMOR_API int32_t OpenConnection(const char *host, int32_t port, int32_t type,
                                  ConnectionNotify receive_callback,
                                  ConnectionNotify close_callback, Connection **out) {
    using velmor::platform::Failure;
    try {
        if (!out) return velmor::failed(Failure::InvalidArgument);
        ConnectionObject *connection = ConnectionObject::create_client();
        if (!connection) return velmor::failed(Failure::NoResources);
        bool opened = false;
        if (type == CONNECTION_STREAM) {
            // A receiver thread that cannot be started would leave a connection that never
            // calls back: the open fails instead.
            opened = connection->Connect(host, port) == 0 &&
                     (!receive_callback ||
                      connection->start_receiver(receive_callback, close_callback));
        } else if (type == CONNECTION_DATAGRAM) {
            opened = connection->OpenDatagram(host, port) == 0;
        } else {
            velmor::platform::set_failure(Failure::InvalidArgument);
        }
        if (!opened) {
            // The step that failed said why; the clean-up must not change it.
            const velmor::platform::ErrorKept kept;
            connection->Release();
            return -1;
        }
        // A receive callback may already have closed the connection: nothing here touches it.
        *out = connection;
        return 0;
    } catch (...) {
        return -1;
    }
}

VELMOR_API void CloseConnection(Connection *connection) {
    try {
        if (connection) connection->Release();
    } catch (...) {
    }
}

VELMOR_API int32_t BeginService(int32_t mode, int32_t port, ConnectionFilter data_callback,
                                ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                                Service **out) {
    try {
        velmor::ListenerSource source;
        source.port = port;
        return velmor::begin_service(mode, source, data_callback, accept_callback,
                                     closed_callback, out);
    } catch (...) {
        return -1;
    }
}

VELMOR_API void FinishService(Service *service) {
    try {
        if (service) service->Release();
    } catch (...) {
    }
}

VELMOR_API int32_t BeginServiceOnSocket(int32_t mode, velmor_socket socket,
                                        ConnectionFilter data_callback,
                                        ConnectionFilter accept_callback,
                                        ConnectionNotify closed_callback, Service **out) {
    try {
        return velmor::begin_service_on_socket(mode, socket, data_callback, accept_callback,
                                               closed_callback, out);
    } catch (...) {
        return -1;
    }
}

}
