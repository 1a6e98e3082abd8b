/*
 * Keeps, in order, the bytes a stream socket would not take, as a linked list of heap chunks. A
 * post sends directly while nothing is queued and appends the remainder at the tail; a flush sends
 * from the head and frees each chunk it empties. Both hold lock_ throughout, as does a drop, so
 * bytes reach the socket in the order of the posts. Whenever the lock is free, bytes_ equals the
 * unsent bytes in the chunks, which lets other threads read the backlog without locking.
 */
#include "connection/output_queue.h"

#include "platform/seam.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmor {

namespace {

// Small posts share a chunk: an echo of 4096-byte blocks makes one allocation per four.
constexpr int32_t kChunkBytes = 16384;

}  // namespace

// Header of one allocation whose data follows it directly; 0 <= begin <= end <= capacity holds
// throughout.
struct OutputQueue::Chunk {
    Chunk *next = nullptr;
    int32_t capacity = 0;
    int32_t begin = 0;  // the first byte not sent yet
    int32_t end = 0;    // one past the last byte queued
    char *bytes() { return reinterpret_cast<char *>(this + 1); }

    static Chunk *create(int32_t at_least) {
        if (seam::should_fail(seam::Point::Allocation)) return nullptr;
        // A block of 100 bytes gets a 16384-byte chunk, one of 20000 gets exactly 20000.
        const int32_t capacity = std::max(at_least, kChunkBytes);
        void *memory = ::operator new(sizeof(Chunk) + static_cast<std::size_t>(capacity),
                                      std::nothrow);
        if (!memory) return nullptr;
        Chunk *chunk = new (memory) Chunk;
        chunk->capacity = capacity;
        return chunk;
    }
    static void destroy(Chunk *chunk) {
        chunk->~Chunk();
        ::operator delete(chunk);
    }
};

OutputQueue::Posted OutputQueue::post(platform::Socket socket, const char *bytes,
                                      int32_t length) {
    platform::LockGuard guard(lock_);
    if (closed()) return Posted::Closed;
    const int64_t queued = bytes_.load(std::memory_order_relaxed);
    // Checked before any send, on the full length, so a refused block has not partly gone out.
    if (queued + length > kCap) {
        if (counters_) counters_->refused.add();
        return Posted::Full;
    }
    int32_t sent = 0;
    if (queued == 0) {
        sent = platform::send_bytes(socket, bytes, length);
        if (sent == length) {
            count_posted(length, sent);
            return Posted::Sent;
        }
        if (sent < 0) {
            if (!platform::last_call_would_block()) return Posted::Failed;
            sent = 0;
        }
    }
    // With 10000 bytes posted and 4000 taken, the last 6000 are queued here.
    if (!append(bytes + sent, length - sent)) {
        // A non-zero sent implies the queue was empty, so closing below abandons no queued chunks.
        if (sent == 0) return Posted::NoMemory;
        if (counters_) counters_->sent.add(static_cast<uint64_t>(sent));
        // Nothing may follow the part that went.
        closed_.store(true, std::memory_order_release);
        return Posted::CutShort;
    }
    count_posted(length, sent);
    bytes_.store(queued + (length - sent), std::memory_order_release);
    return queued == 0 ? Posted::QueuedFirst : Posted::Queued;
}

void OutputQueue::count_posted(int32_t length, int32_t sent) {
    if (!counters_) return;
    counters_->posted.add(static_cast<uint64_t>(length));
    if (sent > 0) counters_->sent.add(static_cast<uint64_t>(sent));
}

bool OutputQueue::append(const char *bytes, int32_t length) {
    // A block is never split: with 1000 bytes free in the tail, 1500 more open a new chunk and the
    // 1000 stay unused.
    if (!tail_ || tail_->capacity - tail_->end < length) {
        Chunk *chunk = Chunk::create(length);
        if (!chunk) return false;
        (tail_ ? tail_->next : head_) = chunk;
        tail_ = chunk;
    }
    std::memcpy(tail_->bytes() + tail_->end, bytes, static_cast<std::size_t>(length));
    tail_->end += length;
    return true;
}

OutputQueue::Flushed OutputQueue::flush(platform::Socket socket, bool *fell_below_mark) {
    platform::LockGuard guard(lock_);
    // Under the lock: a post from another thread cannot come between this count and the sends,
    // so a fall below the mark is never missed (nor one made up).
    const bool above_before = bytes_.load(std::memory_order_relaxed) > kHighWater;
    const Flushed flushed = flush_locked(socket);
    if (fell_below_mark)
        *fell_below_mark = above_before && bytes_.load(std::memory_order_relaxed) <= kHighWater;
    return flushed;
}

OutputQueue::Flushed OutputQueue::flush_locked(platform::Socket socket) {
    while (head_) {
        const int32_t waiting = head_->end - head_->begin;
        const int32_t sent = platform::send_bytes(socket, head_->bytes() + head_->begin, waiting);
        if (sent < 0 && !platform::last_call_would_block()) {
            // The lock is already held here, hence the variant that does not take it.
            drop_locked();
            return Flushed::Failed;
        }
        if (sent <= 0) break;
        head_->begin += sent;
        bytes_.fetch_sub(sent, std::memory_order_release);
        if (counters_) counters_->sent.add(static_cast<uint64_t>(sent));
        if (sent < waiting) break;  // the socket is full
        Chunk *done = head_;
        head_ = done->next;
        // Otherwise the next append would write into the chunk freed below.
        if (!head_) tail_ = nullptr;
        Chunk::destroy(done);
    }
    if (head_) return Flushed::Pending;
    if (shut_send_pending_) {
        shut_send_pending_ = false;
        platform::shutdown_send(socket);
    }
    return Flushed::Empty;
}

void OutputQueue::drop() {
    platform::LockGuard guard(lock_);
    drop_locked();
}

void OutputQueue::drop_locked() {
    // Only a loss closes the queue: with nothing dropped, what comes next still follows on.
    if (head_) closed_.store(true, std::memory_order_release);
    // Bytes already sent from a partly flushed head were subtracted by the flush, so only unsent
    // ones count as dropped.
    const int64_t lost = bytes_.load(std::memory_order_relaxed);
    if (lost > 0 && counters_) counters_->dropped.add(static_cast<uint64_t>(lost));
    while (head_) {
        Chunk *next = head_->next;
        Chunk::destroy(head_);
        head_ = next;
    }
    tail_ = nullptr;
    // A shutdown still waiting for the queue to empty is cancelled with it.
    shut_send_pending_ = false;
    bytes_.store(0, std::memory_order_release);
}

bool OutputQueue::shut_send_when_flushed() {
    platform::LockGuard guard(lock_);
    // Test and flag share one lock hold, so a flush cannot empty the queue in between and leave
    // the request unserved.
    if (!head_) return false;
    shut_send_pending_ = true;
    return true;
}

}  // namespace velmor
