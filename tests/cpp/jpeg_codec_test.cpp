/*
 * Checks a JPEG region decoder and a writer of new files against data made in memory. A synthetic
 * BGR picture is encoded to a JPEG string, and a decoder is opened on that string, cropped in one
 * test, then read into a buffer that the test sizes itself. The writer is tried on a real
 * temporary folder, which is why that part is built on Linux only.
 */
#include "cli/jpeg_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirelkast::codec {
namespace {

// A BGR picture whose every pixel differs from its neighbours.
std::vector<std::uint8_t> pattern(int rows, int cols) {
    // Rows are widened to std::size_t first, so the product is not computed in int.
    std::vector<std::uint8_t> pixels(std::size_t(rows) * cols * 3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int k = 0; k < 3; ++k) pixels[(std::size_t(r) * cols + c) * 3 + k] = std::uint8_t(r * 7 + c * 3 + k * 50);
    return pixels;
}

// Rows are packed without padding, hence the stride of cols * 3. The check is EXPECT_TRUE because
// gtest's fatal assertions cannot be used in a function that returns a value.
std::string encoded(int rows, int cols) {
    std::vector<std::uint8_t> pixels = pattern(rows, cols);
    std::string jpeg;
    EXPECT_TRUE(encode_bgr(pixels.data(), rows, cols, cols * 3, 100, jpeg));
    return jpeg;
}

// Borrows the string's storage: the pointer is good only while the string lives unchanged.
const std::uint8_t* bytes(const std::string& data) { return reinterpret_cast<const std::uint8_t*>(data.data()); }

// JPEG is lossy, so the crop is compared with a whole decode of the same bytes and not with the
// pattern that was encoded.
TEST(RegionDecoder, DecodesTheRowsAskedAndEveryColumnOfTheCropAsAWholeDecodeDoes) {
    std::string jpeg = encoded(70, 90);
    RegionDecoder whole;
    ASSERT_TRUE(whole.open(bytes(jpeg), jpeg.size()));
    EXPECT_EQ(whole.info().height, 70);
    EXPECT_EQ(whole.info().width, 90);
    EXPECT_EQ(whole.info().orientation, 1);
    std::vector<std::uint8_t> all(70 * 90 * 3);
    ASSERT_TRUE(whole.read({{0, 70}}, all.data(), 90 * 3));

    RegionDecoder part;
    ASSERT_TRUE(part.open(bytes(jpeg), jpeg.size()));
    int first = 0, cols = 0;
    ASSERT_TRUE(part.crop(40, 50, first, cols));
    EXPECT_LE(first, 40 - 16);  // widened by an iMCU at least, as the library aligns it
    EXPECT_GE(first + cols, 50 + 16);
    std::vector<std::pair<int, int>> rows = {{3, 9}, {30, 41}};
    // The buffer runs from the first row asked to the end of the last band, gap included: row r
    // lies at r - 3 and column c at c - first. Row 30 thus starts at byte 27 * cols * 3, and rows
    // 9 to 29 have room but are not compared.
    std::vector<std::uint8_t> region(std::size_t(41 - 3) * cols * 3);
    ASSERT_TRUE(part.read(rows, region.data(), std::size_t(cols) * 3));
    for (const auto& band : rows)
        for (int r = band.first; r < band.second; ++r)
            for (int c = 40; c < 50; ++c)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(region[(std::size_t(r - 3) * cols + (c - first)) * 3 + k],
                              all[(std::size_t(r) * 90 + c) * 3 + k])
                        << r << " " << c;
    EXPECT_FALSE(part.read(rows, region.data(), std::size_t(cols) * 3));  // one read a decoder
}

TEST(RegionDecoder, RefusesWhatOnlyOpenCvCanSayTheDecodeOf) {
    std::string jpeg = encoded(20, 20);
    const std::string cases[] = {
        "", std::string("\x89PNG\r\n\x1a\n", 8), jpeg.substr(0, 40),  // no JPEG, a cut header
        std::string("\xFF\xD8\xFF\xD9", 4),                           // no frame at all
    };
    for (const std::string& data : cases) {
        RegionDecoder decoder;
        EXPECT_FALSE(decoder.open(bytes(data), data.size())) << data.size();
    }
    // The data cut short below the header: a warning, found by the read.
    std::string cut = jpeg.substr(0, jpeg.size() * 2 / 3);
    RegionDecoder decoder;
    // The header is whole, so open succeeds; the read must fail although only rows 0 and 1 are
    // asked for.
    ASSERT_TRUE(decoder.open(bytes(cut), cut.size()));
    std::vector<std::uint8_t> out(20 * 20 * 3);
    EXPECT_FALSE(decoder.read({{0, 2}}, out.data(), 20 * 3));
}

TEST(RegionDecoder, ReadsTheExifOrientation) {
    std::string jpeg = encoded(16, 16);
    for (int orientation : {1, 3, 6, 8}) {
        // A little-endian TIFF header whose directory starts at offset 8 with one entry: tag
        // 0x0112 (orientation), type 3 (16-bit), count 1. Lengths are passed because the literals
        // hold zero bytes.
        std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
        tiff += char(orientation);
        tiff += std::string("\0\0\0\0\0\0", 6);
        std::string block = std::string("Exif\0\0", 6) + tiff;
        // The length counts its own two bytes but not the marker: 6 + 25 + 2 = 33, written high
        // byte first as 00 21.
        std::size_t length = block.size() + 2;
        std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + block;
        std::string data = jpeg.substr(0, 2) + app1 + jpeg.substr(2);
        RegionDecoder decoder;
        ASSERT_TRUE(decoder.open(bytes(data), data.size()));
        EXPECT_EQ(decoder.info().orientation, orientation);
    }
}

#if defined(__linux__)
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WriteNewFile, LinksANewNameAndLeavesAnExistingOneAlone) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folder[] = "/tmp/mirelkast-write-new-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/crop.jpg";
    EXPECT_EQ(write_new_file(path, "whole"), NewFile::written);
    EXPECT_EQ(read_file(path), "whole");
    EXPECT_EQ(write_new_file(path, "other"), NewFile::not_here);  // a link replaces no name
    EXPECT_EQ(read_file(path), "whole");
    EXPECT_EQ(write_new_file(std::string(folder) + "/missing/crop.jpg", "x"), NewFile::not_here);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // One link means that the file has no second name left anywhere.
    EXPECT_EQ(info.st_nlink, 1u);
    // rmdir removes only an empty folder, so the file goes first.
    std::remove(path.c_str());
    rmdir(folder);
}
#endif

}  // namespace
}  // namespace mirelkast::codec
