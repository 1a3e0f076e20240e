#include "module/picture_header.h"

#include <algorithm>

namespace mirelkast::jpeg {

namespace {

constexpr unsigned char marker_prefix = 0xFF;
constexpr unsigned char start_of_image = 0xD8;
constexpr unsigned char end_of_image = 0xD9;

// Without a length: TEM and the restart markers RST0 to RST7.
bool stands_alone(unsigned char marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// SOF0 to SOF15 share the codes C0 to CF with DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Bytes asked for at once while scanning through data that is not a marker.
constexpr std::size_t scan_ahead = 4096;

// The stream's bytes in order, fetched as they are needed.
class Bytes {
public:
    explicit Bytes(const Read& read) : read_(read) {}

    // The next `n` bytes, or nullptr when the stream ends first. Valid until
    // the next call.
    const unsigned char* take(std::size_t n) {
        if (!fill(n, 0)) return nullptr;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + next_;
        next_ += n;
        return bytes;
    }

    // The next byte; when none is buffered, `ahead` bytes are asked for.
    std::optional<unsigned char> next(std::size_t ahead) {
        if (!fill(1, ahead)) return std::nullopt;
        return static_cast<unsigned char>(buffer_[next_++]);
    }

private:
    // At least `n` bytes buffered, asking for what is missing or for `ahead`
    // bytes, whichever is more. A read may give more than it was asked for.
    bool fill(std::size_t n, std::size_t ahead) {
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
};

// The code of the next marker. As in the decoder, bytes before a 0xFF are
// corrupt data to be passed over, not the end of the header; so are fill
// bytes (0xFF repeated) and a stuffed zero (0xFF 0x00).
std::optional<unsigned char> next_marker(Bytes& bytes) {
    for (;;) {
        // Usually a marker and its two length bytes come next.
        std::optional<unsigned char> byte = bytes.next(4);
        while (byte && *byte != marker_prefix) byte = bytes.next(scan_ahead);
        do byte = bytes.next(4);
        while (byte && *byte == marker_prefix);
        if (!byte || *byte != 0) return byte;
    }
}

}  // namespace

std::optional<FrameSize> frame_size(const Read& read) {
    Bytes bytes(read);
    const unsigned char* start = bytes.take(2);
    if (!start || start[0] != marker_prefix || start[1] != start_of_image) return std::nullopt;
    for (;;) {
        std::optional<unsigned char> marker = next_marker(bytes);
        if (!marker || *marker == start_of_image || *marker == end_of_image) return std::nullopt;
        if (stands_alone(*marker)) continue;
        const unsigned char* length = bytes.take(2);
        if (!length) return std::nullopt;
        if (is_frame_header(*marker)) {
            // Sample precision, then the number of lines and of samples per
            // line, big-endian.
            const unsigned char* frame = bytes.take(5);
            if (!frame) return std::nullopt;
            return FrameSize{static_cast<unsigned>(frame[3] << 8 | frame[4]),
                             static_cast<unsigned>(frame[1] << 8 | frame[2])};
        }
        // The length counts its own two bytes; the decoder skips nothing for
        // a shorter one and reads on from there.
        std::size_t segment = static_cast<std::size_t>(length[0] << 8 | length[1]);
        if (segment > 2 && !bytes.take(segment - 2)) return std::nullopt;
    }
}

}  // namespace mirelkast::jpeg

namespace mirelkast::host {

DeclaredPicture jpeg_declared_picture(const Namespace& ns, const Ref& path) {
    try {
        std::optional<jpeg::FrameSize> frame;
        {
            InputFile file(ns, path);
            frame = jpeg::frame_size([&](std::size_t n) { return file.read(n); });
        }
        if (!frame) return {};
        long long bytes = PyLong_AsLongLong(call(attribute(attribute(ns.lookup("os"), "path"), "getsize"),
                                                 {path.get()}).get());
        if (bytes == -1 && PyErr_Occurred()) throw PythonError();
        return {std::uint64_t{frame->width} * frame->height, static_cast<std::uint64_t>(std::max(bytes, 0LL))};
    } catch (PythonError&) {
        // A failure of the file functions themselves (IOError or OSError: a
        // missing file, a directory, no permission, a failed read) leaves the
        // file to the codec, which then gives its usual answer; every other
        // error propagates.
        if (!file_error_pending()) throw;
        PyErr_Clear();
        return {};
    }
}

}  // namespace mirelkast::host
