#include "module/picture_frame.h"

#include <algorithm>

namespace mirelkast::picture {

namespace {

// A picture declaring at most this many pixels (48 MB decoded) is always
// decoded, whatever its file holds.
constexpr std::uint64_t always_decoded_pixels = 16'000'000;
// Above it, one declaring more than this (537 MB decoded) is refused, however
// it is coded: twice the 89,478,485 pixels at which Pillow warns of a
// decompression bomb, the bound at which it refuses one.
constexpr std::uint64_t max_pixels = 2 * 89'478'485;
// And a Huffman-coded JPEG spends at least one bit on each 8 x 8 block of
// its first scan, so it holds at most about 512 pixels per byte (a uniform
// grey picture, the most compressible there is, comes to about 255): one
// that declares more than twice that per byte of its file cannot hold its
// picture, and decoding it would only fill memory with the grey of the
// missing data. Arithmetic coding has no such floor (a uniform grey
// 2000 x 2000 picture takes 125 bytes), nor have PNG, GIF or WebP.
constexpr std::uint64_t max_pixels_per_byte = 1024;

// How far into a JPEG file the frame header is looked for: no real file
// holds that much before it, and a file that does goes to the codec as it is.
constexpr std::uint64_t scan_limit = 16 << 20;
// Bytes asked for at once while scanning through data that is not a marker.
constexpr std::size_t scan_ahead = 4096;

// The stream's bytes in order, fetched as they are needed, no further than
// the scan limit.
class Bytes {
public:
    explicit Bytes(const Read& read) : read_(read) {}

    // The next `n` bytes, or nullptr when the stream or the scan limit ends
    // first. Valid until the next call.
    const unsigned char* take(std::size_t n) {
        if (!fill(n, 0)) return nullptr;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + next_;
        next_ += n;
        taken_ += n;
        return bytes;
    }

    // The next byte; when none is buffered, `ahead` bytes are asked for.
    std::optional<unsigned char> next(std::size_t ahead) {
        const unsigned char* byte = nullptr;
        if (!fill(1, ahead) || !(byte = take(1))) return std::nullopt;
        return *byte;
    }

    // Whether the stream holds at least `total` bytes from its start. What
    // is read to tell is not kept.
    bool holds(std::uint64_t total) {
        std::uint64_t seen = taken_ + (buffer_.size() - next_);
        while (seen < total) {
            std::string more = read_(static_cast<std::size_t>(total - seen));
            if (more.empty()) return false;
            seen += more.size();
        }
        return true;
    }

private:
    // At least `n` bytes buffered, asking for what is missing or for `ahead`
    // bytes, whichever is more. A read may give more than it was asked for.
    bool fill(std::size_t n, std::size_t ahead) {
        if (taken_ + n > scan_limit) return false;
        while (buffer_.size() - next_ < n) {
            buffer_.erase(0, next_);
            next_ = 0;
            std::string more = read_(std::max(n - buffer_.size(), ahead));
            if (more.empty()) return false;
            buffer_ += more;
        }
        return true;
    }

    const Read& read_;
    std::string buffer_;
    std::size_t next_ = 0;
    std::uint64_t taken_ = 0;
};

unsigned big_endian(const unsigned char* at, int size) {
    unsigned value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | at[i];
    return value;
}

unsigned little_endian(const unsigned char* at, int size) {
    unsigned value = 0;
    for (int i = size; i-- > 0;) value = value << 8 | at[i];
    return value;
}

bool starts_with(const unsigned char* bytes, const char* text, std::size_t size) {
    return std::equal(bytes, bytes + size, reinterpret_cast<const unsigned char*>(text));
}

namespace jpeg {

constexpr unsigned char marker_prefix = 0xFF;
constexpr unsigned char start_of_image = 0xD8;
constexpr unsigned char end_of_image = 0xD9;

// Without a length: TEM and the restart markers RST0 to RST7.
bool stands_alone(unsigned char marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// SOF0 to SOF15 share the codes C0 to CF with DHT (C4), JPG (C8) and DAC
// (CC); those below JPG are Huffman-coded, those above it arithmetic-coded.
bool is_frame_header(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}
bool is_huffman_coded(unsigned char frame_header) { return frame_header < 0xC8; }

// The code of the next marker, its 0xFF prefix already taken or not. As in
// the decoder, bytes before a 0xFF are corrupt data to be passed over, not
// the end of the header; so are fill bytes (0xFF repeated) and a stuffed
// zero (0xFF 0x00).
std::optional<unsigned char> next_marker(Bytes& bytes, bool prefix_taken) {
    for (;; prefix_taken = false) {
        std::optional<unsigned char> byte;
        if (!prefix_taken) {
            // Usually a marker and its two length bytes come next.
            byte = bytes.next(4);
            while (byte && *byte != marker_prefix) byte = bytes.next(scan_ahead);
            if (!byte) return std::nullopt;
        }
        do byte = bytes.next(4);
        while (byte && *byte == marker_prefix);
        if (!byte || *byte != 0) return byte;
    }
}

// After FF D8 FF: the start of image and the first marker's prefix, where the
// codec recognises a JPEG file.
std::optional<Declared> declared(Bytes& bytes) {
    for (bool prefix_taken = true;; prefix_taken = false) {
        std::optional<unsigned char> marker = next_marker(bytes, prefix_taken);
        if (!marker || *marker == start_of_image || *marker == end_of_image) return std::nullopt;
        if (stands_alone(*marker)) continue;
        const unsigned char* length = bytes.take(2);
        if (!length) return std::nullopt;
        if (is_frame_header(*marker)) {
            // Sample precision, then the number of lines and of samples per
            // line, big-endian.
            const unsigned char* frame = bytes.take(5);
            if (!frame) return std::nullopt;
            return Declared{big_endian(frame + 3, 2), big_endian(frame + 1, 2), is_huffman_coded(*marker)};
        }
        // The length counts its own two bytes; the decoder skips nothing for
        // a shorter one and reads on from there.
        std::size_t segment = big_endian(length, 2);
        if (segment > 2 && !bytes.take(segment - 2)) return std::nullopt;
    }
}

}  // namespace jpeg

// After 89 'P' 'N': the rest of the signature, then the IHDR chunk, which
// comes first: its length and type, then width and height, big-endian.
std::optional<Declared> png_declared(Bytes& bytes) {
    const unsigned char* rest = bytes.take(5);
    if (!rest || !starts_with(rest, "G\r\n\x1A\n", 5)) return std::nullopt;
    const unsigned char* chunk = bytes.take(8);
    if (!chunk || !starts_with(chunk + 4, "IHDR", 4)) return std::nullopt;
    const unsigned char* size = bytes.take(8);
    if (!size) return std::nullopt;
    return Declared{big_endian(size, 4), big_endian(size + 4, 4), false};
}

// After "GIF": the version, then the logical screen's width and height,
// little-endian.
std::optional<Declared> gif_declared(Bytes& bytes) {
    const unsigned char* rest = bytes.take(7);
    if (!rest || !(starts_with(rest, "87a", 3) || starts_with(rest, "89a", 3))) return std::nullopt;
    return Declared{little_endian(rest + 3, 2), little_endian(rest + 5, 2), false};
}

// After "RIF": the RIFF header, then the first chunk's type and length, and
// its picture (VP8, VP8L) or canvas (VP8X) size.
std::optional<Declared> webp_declared(Bytes& bytes) {
    const unsigned char* riff = bytes.take(9);
    if (!riff || riff[0] != 'F' || !starts_with(riff + 5, "WEBP", 4)) return std::nullopt;
    const unsigned char* chunk = bytes.take(8);
    if (!chunk) return std::nullopt;
    if (starts_with(chunk, "VP8 ", 4)) {
        // Frame tag, start code, then 14-bit width and height (and 2 bits of
        // scale each), little-endian.
        const unsigned char* frame = bytes.take(10);
        if (!frame || !starts_with(frame + 3, "\x9D\x01\x2A", 3)) return std::nullopt;
        return Declared{little_endian(frame + 6, 2) & 0x3FFF, little_endian(frame + 8, 2) & 0x3FFF, false};
    }
    if (starts_with(chunk, "VP8L", 4)) {
        // Signature, then width - 1 and height - 1 in 14 bits each.
        const unsigned char* frame = bytes.take(5);
        if (!frame || frame[0] != 0x2F) return std::nullopt;
        unsigned bits = little_endian(frame + 1, 4);
        return Declared{(bits & 0x3FFF) + 1u, (bits >> 14 & 0x3FFF) + 1u, false};
    }
    if (starts_with(chunk, "VP8X", 4)) {
        // Flags, then canvas width - 1 and height - 1 in 24 bits each.
        const unsigned char* canvas = bytes.take(10);
        if (!canvas) return std::nullopt;
        return Declared{little_endian(canvas + 4, 3) + 1u, little_endian(canvas + 7, 3) + 1u, false};
    }
    return std::nullopt;
}

std::optional<Declared> declared(Bytes& bytes) {
    const unsigned char* taken = bytes.take(3);
    if (!taken) return std::nullopt;
    if (starts_with(taken, "\xFF\xD8\xFF", 3)) return jpeg::declared(bytes);
    if (starts_with(taken, "\x89PN", 3)) return png_declared(bytes);
    if (starts_with(taken, "GIF", 3)) return gif_declared(bytes);
    if (starts_with(taken, "RIF", 3)) return webp_declared(bytes);
    return std::nullopt;
}

}  // namespace

std::optional<Declared> declared(const Read& read) {
    Bytes bytes(read);
    return declared(bytes);
}

bool refused(const Declared& picture, const std::function<bool(std::uint64_t n)>& holds) {
    std::uint64_t pixels = picture.pixels();
    if (pixels <= always_decoded_pixels) return false;
    if (pixels > max_pixels) return true;
    return picture.huffman && !holds((pixels + max_pixels_per_byte - 1) / max_pixels_per_byte);
}

bool refused(const Read& read) {
    Bytes bytes(read);
    std::optional<Declared> picture = declared(bytes);
    return picture && refused(*picture, [&](std::uint64_t n) { return bytes.holds(n); });
}

}  // namespace mirelkast::picture
