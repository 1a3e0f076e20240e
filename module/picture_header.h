// What a picture file declares about itself before it is decoded: the frame
// size in a JPEG file's header, beside the file's own size, so that a file
// too small for the picture it declares can be refused without decoding it.
#pragma once

#include "module/host_services.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirelkast::host {

struct DeclaredPicture {
    std::uint64_t pixels = 0;      // width x height of the first frame header, 0 when none was read
    std::uint64_t file_bytes = 0;  // the file's size, taken when a frame header was read
};

// Opens `path` with the host's `open` (looked up in the namespace, then the
// built-ins, at each call; mode "rb"), reads it only as far as its first
// frame header, closes it, and then takes its size from os.path.getsize.
//
// Nothing is declared (pixels 0) when the file does not start with a JPEG
// start-of-image marker, ends before a frame header, or cannot be opened,
// read or measured: the IOError or OSError of those file functions is
// dropped, so that the codec gives its own answer for the file. Any other
// error (an interrupt, a rebound function's TypeError) propagates.
DeclaredPicture jpeg_declared_picture(const Namespace& ns, const Ref& path);

}  // namespace mirelkast::host

namespace mirelkast::jpeg {

struct FrameSize {
    unsigned width = 0, height = 0;
};

// The file's next bytes: at most `n` are asked for, and fewer (none) come
// back only at the end of the file.
using Read = std::function<std::string(std::size_t n)>;

// The width and height of the first frame header (SOF0 to SOF15, which
// leaves out DHT, JPG and DAC) of a stream that starts with SOI, found by
// walking the marker segments the way the decoder does: bytes that are not
// a marker are passed over, as are fill bytes and stuffed zeros, and a
// segment length below 2 skips nothing. None when the stream does not start
// with SOI, or ends, restarts or stops (SOI, EOI) before a frame header.
// The structure is read with requests of the exact sizes, so nothing past
// the frame header's dimensions is asked for unless bytes that are not a
// marker have to be scanned through.
std::optional<FrameSize> frame_size(const Read& read);

}  // namespace mirelkast::jpeg
