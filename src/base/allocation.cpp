#include "base/allocation.h"

#include <cstring>

namespace velmor {

Block make_block(const char *bytes, int32_t length) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    Block block(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!block) return nullptr;
    std::memcpy(block.get(), bytes, static_cast<std::size_t>(length));
    block[length] = '\0';
    return block;
}

Block make_buffer(std::size_t size) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    return Block(new (std::nothrow) char[size]);
}

}  // namespace velmor
