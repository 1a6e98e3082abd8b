#ifndef VELMOR_SERVICE_H
#define VELMOR_SERVICE_H

#include "velmor.h"

namespace velmor {

int32_t begin_service(int32_t mode, int32_t port, ConnectionFilter data_callback,
                      ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                      Service **out);

}  // namespace velmor

#endif
