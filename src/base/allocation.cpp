/*
 * Copies bytes into blocks ended by a 0 byte, on the heap or in the caller's storage, and hands
 * out unset read buffers.
 */
#include "base/allocation.h"

#include <cstring>

namespace velmor {

namespace {

// The block's bytes and its 0 byte, into room for them.
char *write_block(char *storage, const char *bytes, int32_t length) {
    std::memcpy(storage, bytes, static_cast<std::size_t>(length));
    storage[length] = '\0';
    return storage;
}

}  // namespace

Block make_block(const char *bytes, int32_t length) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    // The length is widened before the 1 is added, so even the largest int32_t does not overflow:
    // 5 bytes take 6.
    char *storage = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
    if (!storage) return nullptr;
    return Block(write_block(storage, bytes, length));
}

Block place_block(char *storage, const char *bytes, int32_t length) {
    return Block(write_block(storage, bytes, length), BlockFree{false});
}

Block make_buffer(std::size_t size) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    return Block(new (std::nothrow) char[size]);
}

}  // namespace velmor
