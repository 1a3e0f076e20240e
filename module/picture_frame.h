// What a picture file declares about itself before it is decoded, and the
// rule that refuses a picture bomb on that alone. Knows no Python: the file
// comes in through a read function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirelkast::picture {

// The file's next bytes: at most `n` are asked for, and fewer (none) come
// back only at the end of the file.
using Read = std::function<std::string(std::size_t n)>;

struct Declared {
    std::uint64_t width = 0, height = 0;
    // A Huffman-coded JPEG (SOF0 to SOF7): its coding spends bits on every
    // block, so its file's size bounds the pixels it can hold.
    bool huffman = false;
    std::uint64_t pixels() const { return width * height; }
};

// The size declared where the codec reads it first, told apart by the
// file's start as the codec tells formats apart:
// - JPEG (FF D8 FF): the first frame header (SOF0 to SOF15, which leaves out
//   DHT, JPG and DAC), found by walking the marker segments the way the
//   decoder does: bytes that are not a marker are passed over, as are fill
//   bytes and stuffed zeros, and a segment length below 2 skips nothing.
//   None when the stream ends, restarts or stops (SOI, EOI) before a frame
//   header, or when no frame header comes within the first 16 MiB.
// - PNG: the IHDR chunk that must come first.
// - GIF: the logical screen.
// - WebP: the VP8, VP8L or VP8X chunk's picture or canvas size.
// None for every other file. The structure is read with requests of the
// exact sizes, so nothing past the declared size is asked for unless bytes
// that are not a marker have to be scanned through.
std::optional<Declared> declared(const Read& read);

// The picture-bomb rule: true when the file, read from its start, must not
// be decoded. A file that declares nothing is never refused (the codec then
// gives its own answer). Beyond the declared size the file is read only to
// learn whether a Huffman-coded picture's file is long enough, and no
// further than that length.
bool refused(const Read& read);

// The rule itself, for a picture that declares `picture` in a file of which
// `holds(n)` tells whether it is at least n bytes long (asked only when the
// answer matters).
bool refused(const Declared& picture, const std::function<bool(std::uint64_t n)>& holds);

}  // namespace mirelkast::picture
