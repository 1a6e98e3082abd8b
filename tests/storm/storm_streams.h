// What the storm's clients send, and how a receiver tells whether what it got could have come
// from them. Every stream, request and datagram starts with a header that names its tag and
// declared length; every byte after it is a function of the tag and its offset. So a
// receiver rebuilds the expected bytes from the first ones it sees, and any reordering, hole
// or foreign byte shows at the first byte that does not match.
#ifndef VELMOR_STORM_STREAMS_H
#define VELMOR_STORM_STREAMS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmor::storm {

// A small generator that every decision of the storm is drawn from: the same seed gives the
// same sequence on every platform (the standard engines' distributions are not portable).
class Random {
public:
    explicit Random(uint64_t seed = 0) : state_(seed) {}
    uint64_t next() {
        uint64_t value = (state_ += 0x9E3779B97F4A7C15ull);
        value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
        value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
        return value ^ (value >> 31);
    }
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound); }
    int between(int low, int high) { return low + static_cast<int>(below(static_cast<uint32_t>(high - low + 1))); }
    bool per_thousand(uint32_t chance) { return below(1000) < chance; }

private:
    uint64_t state_;
};

// A seed of its own for each part of the storm, from the run's seed and the part's names.
inline uint64_t derive(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
    Random mix(seed ^ (a * 0xD1B54A32D192ED03ull));
    mix.next();
    Random again(mix.next() ^ (b * 0x8CB92BA72F3D8DD7ull) ^ (c * 0xA0761D6478BD642Full));
    return again.next();
}

constexpr uint32_t kHeaderLength = 19;  // kind, 8 hex digits, ':', 8 hex digits, ';'

inline uint8_t pattern_byte(uint32_t tag, uint32_t offset) {
    uint32_t x = tag * 0x9E3779B1u + offset * 0x85EBCA77u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<uint8_t>(x);
}

inline std::string header_of(char kind, uint32_t tag, uint32_t length) {
    char text[kHeaderLength + 1];
    std::snprintf(text, sizeof text, "%c%08x:%08x;", kind, static_cast<unsigned>(tag),
                  static_cast<unsigned>(length));
    return std::string(text, kHeaderLength);
}

// Bytes [from, from + count) of the stream of `kind`, `tag` and declared `length`.
inline std::string piece_of(char kind, uint32_t tag, uint32_t length, uint32_t from, uint32_t count) {
    std::string bytes;
    bytes.reserve(count);
    const std::string header = header_of(kind, tag, length);
    for (uint32_t offset = from; offset < from + count; ++offset) {
        bytes.push_back(offset < kHeaderLength ? header[offset]
                                                : static_cast<char>(pattern_byte(tag, offset)));
    }
    return bytes;
}

// Follows one received stream a block at a time. A broken stream keeps the reason of its
// first wrong byte.
class StreamCheck {
public:
    // expected_tag: 0 takes the tag from the header; else the header must name this one.
    explicit StreamCheck(uint32_t expected_tag = 0) : expected_tag_(expected_tag) {}

    bool feed(const char *bytes, uint32_t count) {
        for (uint32_t i = 0; i < count && !broken_; ++i) take(static_cast<uint8_t>(bytes[i]));
        return !broken_;
    }
    bool broken() const { return broken_; }
    const std::string &why() const { return why_; }
    uint64_t received() const { return offset_; }
    bool has_header() const { return parsed_; }
    uint32_t tag() const { return tag_; }
    uint32_t declared() const { return declared_; }
    char kind() const { return head_.empty() ? '?' : head_[0]; }

private:
    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }
    void wrong(const char *what, uint8_t byte) {
        broken_ = true;
        char text[160];
        std::snprintf(text, sizeof text, "%s at offset %llu (byte 0x%02x, tag %08x)", what,
                      static_cast<unsigned long long>(offset_), byte, static_cast<unsigned>(tag_));
        why_ = text;
    }
    void take(uint8_t byte) {
        if (offset_ < kHeaderLength) {
            const char c = static_cast<char>(byte);
            const bool fits = offset_ == 0   ? (c == 'S' || c == 'Q' || c == 'D' || c == 'C')
                              : offset_ == 9  ? c == ':'
                              : offset_ == 18 ? c == ';'
                                              : hex_value(c) >= 0;
            if (!fits) return wrong("not a storm header", byte);
            head_.push_back(c);
            ++offset_;
            if (offset_ == kHeaderLength) parse();
            return;
        }
        if (offset_ >= declared_) return wrong("past the declared length", byte);
        if (byte != pattern_byte(tag_, static_cast<uint32_t>(offset_)))
            return wrong("a byte out of place", byte);
        ++offset_;
    }
    void parse() {
        uint32_t tag = 0;
        uint32_t length = 0;
        for (int i = 1; i <= 8; ++i) tag = tag << 4 | static_cast<uint32_t>(hex_value(head_[i]));
        for (int i = 10; i <= 17; ++i) length = length << 4 | static_cast<uint32_t>(hex_value(head_[i]));
        tag_ = tag;
        declared_ = length;
        parsed_ = true;
        if (expected_tag_ != 0 && tag != expected_tag_) {
            broken_ = true;
            char text[96];
            std::snprintf(text, sizeof text, "another stream's bytes (tag %08x, own %08x)",
                          static_cast<unsigned>(tag), static_cast<unsigned>(expected_tag_));
            why_ = text;
        }
    }

    uint32_t expected_tag_;
    std::string head_;
    bool parsed_ = false;
    bool broken_ = false;
    std::string why_;
    uint32_t tag_ = 0;
    uint32_t declared_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace velmor::storm

#endif
