// The export's own JPEG work with the system's libjpeg-turbo, free of the
// interpreter: a decode of only the rows and columns that a picture's boxes
// need, a direct encode that gives OpenCV's bytes, and a crop file that
// appears under its name whole or not at all.
//
// Each refuses (returns false) whatever it cannot do exactly as OpenCV's
// path does; the caller then takes that path. cli/codec_module.cpp makes a
// Python module of them, cli/mirelkast_export/region_codec.py the codec that
// the workers hand `cut`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirelkast::codec {

// What a picture's header says, for the caller to decide whether the region
// decode stands in for OpenCV's.
struct PictureInfo {
    int height = 0;
    int width = 0;
    int components = 0;      // 1 (grey) or 3 (YCbCr)
    bool progressive = false;
    bool tall_chroma = false;  // 4:4:0 (luma sampled 1 x 2): decoded differently by older libjpeg-turbo
    // The EXIF orientation: 1 when the picture has no EXIF or no orientation
    // tag, 0 when its EXIF cannot be read with certainty.
    int orientation = 1;
};

struct DecoderState;

// One picture's decode: opened on the file's bytes (which must outlive it),
// then one region read. Not copyable.
class RegionDecoder {
public:
    RegionDecoder();
    ~RegionDecoder();
    RegionDecoder(const RegionDecoder&) = delete;
    RegionDecoder& operator=(const RegionDecoder&) = delete;

    // Reads the header and starts the decode (a progressive picture's whole
    // entropy data is read here). False when the picture is not an 8-bit
    // baseline or progressive Huffman JPEG in grey or YCbCr with plain
    // sampling, is larger than OpenCV reads, or the library reported any
    // error or warning: the caller decodes it with OpenCV, which says what
    // OpenCV makes of it.
    bool open(const std::uint8_t* data, std::size_t size);
    const PictureInfo& info() const { return info_; }

    // Narrows the decode to columns [col_begin, col_end) (0 <= col_begin <
    // col_end <= width) widened by one iMCU each side, as the library aligns
    // them: the edge columns of a narrower decode differ from a whole one's.
    // Gives the first column decoded and the number decoded. Once, before read.
    bool crop(int col_begin, int col_end, int& first_col, int& cols);
    // Decodes the rows of each [begin, end) of `rows` (sorted, disjoint,
    // within the picture), skipping the rows between, into `out`: BGR, three
    // bytes a pixel, row r of the picture at out + (r - rows[0].first) *
    // row_bytes, for the columns of crop (all of them without it). Stops
    // after the last row. False on any error or warning (damage within or
    // just below the rows read): the caller then decodes with OpenCV.
    bool read(const std::vector<std::pair<int, int>>& rows, std::uint8_t* out, std::size_t row_bytes);
    // The library's message for the first warning it gave (damaged data,
    // such as a file that ends early); empty when it gave none.
    std::string first_warning() const;

    // Keeps, as read goes, the lowest frequencies of every block of the
    // picture, which the library decodes from the entropy data anyway (the
    // rows read and the rows skipped alike), for view. Only a picture of one
    // sequential scan (the common baseline JPEG) can be watched; false for
    // any other, or after read began. Before read.
    bool watch();
    // The JPEG of a small picture of the whole, from what watch kept, after
    // a read with no warning: 2 x 2 pixels a block (a quarter of the size)
    // or, for a picture whose quarter would be over 5/4 of `side` on its
    // longer side, one pixel a block (an eighth), then scaled to the nearest
    // pixel down to `side`. The pixels are the blocks' means (and their
    // first slopes): the picture as the library would decode it, at that
    // size, but not its exact pixels. They are encoded as they are, in
    // YCbCr (grey for a grey picture), 4:2:0, at `quality`, with the fast
    // DCT: no colour conversion either way. A decoder not read yet is read
    // for it (the entropy data only, but for its last row). False when
    // nothing was watched or the read gave a warning.
    bool view(int side, int quality, std::string& jpeg);

private:
    std::unique_ptr<DecoderState> state_;
    PictureInfo info_;
    bool usable_ = false;
};

// The JPEG that OpenCV's imencode('.jpg', image, [IMWRITE_JPEG_QUALITY,
// quality]) makes of a BGR picture: libjpeg-turbo's defaults (baseline,
// 4:2:0, standard tables) at that quality. `pixels` is row 0, rows are
// `row_stride` bytes apart, pixels three bytes. False on a library error.
bool encode_bgr(const std::uint8_t* pixels, int height, int width, std::ptrdiff_t row_stride, int quality,
                std::string& jpeg);

// The JPEG of a picture given as its planes of samples, as the library takes
// them raw: grey (one plane) or YCbCr 4:2:0 (luma, then each chroma at half
// its size both ways), each padded to whole MCUs (8 or 16 luma pixels) with
// its rows `strides` bytes apart; at `quality`, with the fast DCT. False on a
// library error.
bool encode_planes(const unsigned char* const* planes, const std::size_t* strides, int components, int height,
                   int width, int quality, std::string& jpeg);

// The outcome of write_new_file.
enum class NewFile { written, not_here, failed };

// Writes `data` as a file with no name in the folder of `path` and then
// links it under `path` (O_TMPFILE and linkat), so that no stop leaves a
// part of it under that name. not_here when this cannot be done here (the
// name exists already, which a link cannot replace; a file system or system
// without unnamed files): nothing was made, and the caller writes the file
// its own way. failed when the write itself failed (a full disk), with errno
// set and nothing left behind.
NewFile write_new_file(const std::string& path, const std::string& data);

}  // namespace mirelkast::codec
