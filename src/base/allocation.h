// Allocation without exceptions: every object and block of the library comes from here, so a
// failed allocation is a null result the caller handles, and the test seam can provoke one.
#ifndef VELMOR_ALLOCATION_H
#define VELMOR_ALLOCATION_H

#include "platform/seam.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace velmor {

template <class T, class... Arguments>
T *create_object(Arguments &&...arguments) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    return new (std::nothrow) T(std::forward<Arguments>(arguments)...);
}

// Frees a block, unless the block lives inside the object that holds it (see place_block).
struct BlockFree {
    bool frees = true;
    void operator()(char *block) const {
        if (frees) delete[] block;
    }
};

using Block = std::unique_ptr<char[], BlockFree>;

// A received block: the `length` bytes, then one 0 byte that the length does not count.
// Null when the memory cannot be had.
Block make_block(const char *bytes, int32_t length);
// The same block written into `storage` (room for `length` + 1 bytes) that its holder
// allocated with itself: the block is never freed on its own, and must not outlive its
// holder.
Block place_block(char *storage, const char *bytes, int32_t length);
// A block of `size` bytes left unset, for reading into. Null when the memory cannot be had.
Block make_buffer(std::size_t size);

}  // namespace velmor

#endif
