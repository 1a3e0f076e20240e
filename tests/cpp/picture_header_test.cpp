/*
 * Checks how a picture's declared size is read and when the picture is refused, without any real
 * picture file. Small builders put together JPEG, PNG, GIF and WebP headers byte by byte, and a
 * read function hands them to the code under test. Expected results come from literal cases here
 * and from a text table that is parsed into the same kind of bytes. Where the amount of reading
 * matters, the stream's final offset and its list of requests are checked as well as the answer.
 */
#include "module/picture_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mirelkast {
namespace {

// A stream over `data` that records the size of every request.
struct Recording {
    // The members' order matters: the tests initialise this as an aggregate with the data alone,
    // which leaves the offset at 0 and the list empty.
    std::string data;
    std::size_t offset = 0;
    std::vector<std::size_t> asked;
    // The function returned captures this object's address, so the object must outlive it and stay
    // in place. The offset belongs to the object: a second reader goes on where the first one
    // stopped. At the end of the data substr gives an empty string, which is how a Read reports
    // the end of the file.
    picture::Read reader() {
        return [this](std::size_t n) {
            asked.push_back(n);
            std::string chunk = data.substr(offset, n);
            offset += chunk.size();
            return chunk;
        };
    }
};

std::optional<picture::Declared> walk(const std::string& data) {
    Recording stream{data};
    return picture::declared(stream.reader());
}

const std::string soi = "\xFF\xD8";
// The length is passed because the literal holds zero bytes. The segment's own length, 0x0010,
// covers its two length bytes and 14 more, which with the marker makes 18.
const std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
// Far too short for a real quantisation table, which does not matter here: the walk skips the
// segment by its length of 5 (two length bytes and three more) and does not look inside.
const std::string dqt = std::string("\xFF\xDB\x00\x05\x00\x01\x02", 7);
// 3000 lines of 4000 samples, three components.
const std::string sof0 =
    std::string("\xFF\xC0\x00\x11\x08\x0B\xB8\x0F\xA0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);

// The shared table of tests/data/picture_declared.txt (its head says the
// form), which the dataset check's Python reads too.
struct TableCase {
    std::string what, data;
    bool declared = false, huffman = false, refused = false;
    std::uint64_t width = 0, height = 0;
};

// An empty text gives no parts at all, not one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no empty field after a final separator, so it is added here: "a|b|" gives
    // "a", "b" and "", and a table line with an empty last column still counts four.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Strips spaces only, not tabs; a text of nothing but spaces becomes empty.
std::string trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The lowest `size` bytes of the value, higher ones being dropped: 300 in two bytes is 01 2C when
// big, 2C 01 otherwise.
std::string number_bytes(std::uint64_t value, int size, bool big) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * (big ? size - 1 - i : i)));
    return bytes;
}

std::string hex_bytes(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, and an odd last digit is ignored. Comparing i + 1 with the size,
    // instead of subtracting from it, keeps an empty string from wrapping the unsigned bound.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Declared ahead of its definition because table_bytes builds frame headers with it.
std::string frame(char marker, unsigned width, unsigned height);

// Turns a space-separated list of tokens into bytes. The order of the tests decides what a token
// means: a block name wins over the other forms, and a quoted text is taken before '*' or ':' is
// looked for, so it may contain both. It cannot contain a space, which would end the token.
std::string table_bytes(const std::string& spec, const std::map<std::string, std::string>& blocks) {
    std::string data;
    std::istringstream tokens(spec);
    for (std::string token; tokens >> token;) {
        std::vector<std::string> fields = split(token, ':');
        auto blocked = blocks.find(token);
        if (blocked != blocks.end()) {
            data += blocked->second;
        } else if (token.front() == '"') {
            data += token.substr(1, token.size() - 2);
        } else if (token.find('*') != std::string::npos) {
            // A byte in hex and a decimal count: "00*100" gives a hundred zero bytes.
            data.append(std::stoull(token.substr(token.find('*') + 1)), hex_bytes(token.substr(0, 2))[0]);
        } else if (fields[0] == "pad") {
            // The number is the total length to reach, not the count of zeros to add: "pad:100"
            // after 30 bytes adds 70. The data must not be longer than that already, as the
            // subtraction is unsigned.
            data.append(std::stoull(fields[1]) - data.size(), '\0');
        } else if (fields[0] == "frame") {
            // The marker code is in hex, the width and the height after it in decimal.
            data += frame(hex_bytes(fields[1])[0], std::stoul(fields[2]), std::stoul(fields[3]));
        } else if (fields.size() == 2) {
            // The digits after the two-letter byte order are a width in bits: "be16:300" gives
            // size 2 and the bytes 01 2C. A prefix other than "be" is written little-endian.
            int size = std::stoi(fields[0].substr(2)) / 8;
            data += number_bytes(std::stoull(fields[1]), size, fields[0].compare(0, 2, "be") == 0);
        } else {
            data += hex_bytes(token);
        }
    }
    return data;
}

// Returns an empty list when the file cannot be opened, which the caller catches with its minimum
// number of cases.
std::vector<TableCase> picture_table() {
    std::ifstream file(MIRELKAST_PICTURE_TABLE);
    std::map<std::string, std::string> blocks;
    std::vector<TableCase> cases;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '=') {
            std::istringstream in(line.substr(1));
            std::string name, rest;
            in >> name;
            std::getline(in, rest);
            // Expanded at once with the blocks read so far, so a block may use those above it but
            // not those below.
            blocks[name] = table_bytes(rest, blocks);
            continue;
        }
        // The line is split before its bytes are parsed, so a byte specification cannot contain
        // '|', not even in quotes.
        std::vector<std::string> columns = split(line, '|');
        // Records a failure and goes on, so one malformed line does not hide the results of the
        // others. The next line skips it before its columns are indexed.
        if (columns.size() != 4) ADD_FAILURE() << "not a case of the table: " << line;
        if (columns.size() != 4) continue;
        TableCase c;
        c.what = trimmed(columns[0]);
        c.data = table_bytes(columns[1], blocks);
        std::istringstream declared(columns[2]);
        std::string width, height, coding;
        declared >> width >> height >> coding;
        // With "none" the numbers are not parsed, since stoull would throw on a missing one, and
        // the size stays 0 x 0. Otherwise the column reads like "4000 3000 huffman"; a different
        // third word means not Huffman-coded.
        c.declared = width != "none";
        if (c.declared) c.width = std::stoull(width), c.height = std::stoull(height), c.huffman = coding == "huffman";
        c.refused = trimmed(columns[3]) == "yes";
        cases.push_back(c);
    }
    return cases;
}

TEST(PictureTable, EveryCaseDeclaresAndIsRefusedAsTheTableSays) {
    std::vector<TableCase> cases = picture_table();
    ASSERT_GE(cases.size(), 50u) << "the table " << MIRELKAST_PICTURE_TABLE << " was not read whole";
    for (const TableCase& c : cases) {
        std::optional<picture::Declared> size = walk(c.data);
        EXPECT_EQ(size.has_value(), c.declared) << c.what;
        if (size && c.declared) {
            EXPECT_EQ(size->width, c.width) << c.what;
            EXPECT_EQ(size->height, c.height) << c.what;
            EXPECT_EQ(size->huffman, c.huffman) << c.what;
        }
        // A fresh stream, because the rule has to see the file from its start and walk has used up
        // its own.
        Recording stream{c.data};
        EXPECT_EQ(picture::refused(stream.reader()), c.refused) << c.what;
    }
}

TEST(JpegFrameSize, ReadsNoFurtherThanTheFrameDimensions) {
    // The length 0x4000 includes its own two bytes, so 0x4000 - 2 bytes of content follow.
    std::string app1 = std::string("\xFF\xE1\x40\x00", 4) + std::string(0x4000 - 2, 'x');
    std::string header = soi + app0 + app1 + dqt + sof0;
    // The megabyte after the header is there to be left alone: a read beyond the frame's width
    // would show in the offset.
    Recording stream{header + std::string(1 << 20, '\x55')};
    ASSERT_TRUE(picture::declared(stream.reader()));
    // Up to and including the frame header's width: SOI, the segments, then
    // marker, length, precision, height and width of the frame header.
    EXPECT_EQ(stream.offset, header.size() - sof0.size() + 9);
    // Traced, there are nine requests: one of 3 bytes for the start, then for each of the four
    // segments one of 4 bytes (marker and length) and one for the content.
    EXPECT_LE(stream.asked.size(), 10u);  // two for each segment and the start, not one per byte
}

TEST(JpegFrameSize, ScansThroughLongRunsOfNonMarkerBytesInFewReads) {
    Recording stream{soi + app0 + std::string(1 << 20, '\x00') + sof0};
    ASSERT_TRUE(picture::declared(stream.reader()));
    // A megabyte in requests of 4096 bytes takes 256 of them, plus a few for the segments around
    // it; one request per byte would take over a million.
    EXPECT_LT(stream.asked.size(), 300u);
}

// The first request, for 3 bytes, gets 6. The surplus has to stay buffered for the next step: if
// it were dropped, the walk would miss the first segment's length and lose its place among the
// markers.
TEST(JpegFrameSize, TakesMoreThanWasAskedForWhenTheReaderGivesIt) {
    std::string data = soi + app0 + dqt + sof0;
    std::size_t offset = 0;
    auto generous = [&](std::size_t n) {
        std::string chunk = data.substr(offset, n + 3);
        offset += chunk.size();
        return chunk;
    };
    std::optional<picture::Declared> size = picture::declared(generous);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 4000u);
    EXPECT_EQ(size->height, 3000u);
}

// A frame header of the given kind (SOF0 to SOF15) declaring width x height,
// one component.
std::string frame(char marker, unsigned width, unsigned height) {
    // Built from a list of characters, not a literal, so zero bytes do not end it. The length 0x0B
    // is 8 fixed bytes and 3 for the single component. Only the low 16 bits of each dimension are
    // kept, so both must be at most 65535.
    return std::string{'\xFF', marker, '\x00', '\x0B', '\x08', static_cast<char>(height >> 8),
                       static_cast<char>(height), static_cast<char>(width >> 8), static_cast<char>(width),
                       '\x01', '\x01', '\x11', '\x00'};
}

std::string le(unsigned value, int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

std::string be(unsigned value, int size) {
    std::string bytes;
    for (int i = size; i-- > 0;) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

const std::string png_signature = "\x89PNG\r\n\x1A\n";

// The IHDR content is 13 bytes: width, height and five more. No checksum or further chunk follows,
// because the reader stops after the height, 24 bytes into the file.
std::string png(unsigned width, unsigned height) {
    return png_signature + be(13, 4) + "IHDR" + be(width, 4) + be(height, 4) + std::string("\x08\x02\x00\x00\x00", 5);
}

// The RIFF size counts "WEBP" (4), the chunk's type and length (8) and the payload, so a 10-byte
// payload gives 22. The reader passes over both lengths without comparing them with the data.
std::string webp(const std::string& chunk_type, const std::string& payload) {
    return "RIFF" + le(4 + 8 + static_cast<unsigned>(payload.size()), 4) + "WEBP" + chunk_type +
           le(static_cast<unsigned>(payload.size()), 4) + payload;
}

struct Sized {
    const char* what;
    std::string data;
    std::uint64_t width, height;  // 0 x 0: nothing declared
};

TEST(DeclaredSize, ReadsTheOtherFormatsFromTheirFixedPlaces) {
    // Three bytes of frame tag, then the start code 9D 01 2A; the width and height are appended
    // for each case.
    const std::string vp8_frame = std::string("\x10\x02\x00\x9D\x01\x2A", 6);
    // The lossless and extended forms store each dimension less one, so 16383 is expected back as
    // 16384 and 0xFFFFFF as 1 << 24. The lossy form stores it as it is, and 0xC000 | 16383 must
    // lose its top two bits. The PNG cut at 20 bytes ends just before its height.
    const std::vector<Sized> cases = {
        {"PNG", png(20000, 30000), 20000, 30000},
        {"PNG, 2^31 - 1 square", png(0x7FFFFFFF, 0x7FFFFFFF), 0x7FFFFFFF, 0x7FFFFFFF},
        {"PNG ending in its width", png(20000, 30000).substr(0, 20), 0, 0},
        {"PNG starting with another chunk", png_signature + be(0, 4) + "IDAT" + be(1, 4) + be(1, 4), 0, 0},
        {"PNG with a broken signature", "\x89PNG\r\n\x1A\x0A" + png(1, 1).substr(7), 0, 0},
        {"GIF87a", "GIF87a" + le(65535, 2) + le(40000, 2) + std::string(3, '\0'), 65535, 40000},
        {"GIF89a", "GIF89a" + le(300, 2) + le(200, 2), 300, 200},
        {"GIF of another version", "GIF88a" + le(300, 2) + le(200, 2), 0, 0},
        {"GIF ending in its height", "GIF89a" + le(300, 2) + "\x01", 0, 0},
        // Scale bits above the 14 of the size.
        {"WebP, lossy", webp("VP8 ", vp8_frame + le(0xC000 | 16383, 2) + le(0x4000 | 12000, 2)), 16383, 12000},
        {"WebP, lossy, without its start code", webp("VP8 ", std::string(6, '\0') + le(100, 2) + le(100, 2)), 0,
         0},
        {"WebP, lossless", webp("VP8L", "\x2F" + le((11999u << 14) | 16383u, 4)), 16384, 12000},
        {"WebP, lossless, without its signature", webp("VP8L", "\x2E" + le(0, 4)), 0, 0},
        {"WebP, extended", webp("VP8X", std::string(4, '\0') + le(0xFFFFFF, 3) + le(29999, 3)), 1u << 24, 30000},
        {"WebP, another first chunk", webp("ALPH", std::string(10, '\0')), 0, 0},
        {"RIFF, not WebP", "RIFF" + le(100, 4) + "WAVE" + "fmt " + le(16, 4) + std::string(16, '\0'), 0, 0},
        {"BMP", "BM" + std::string(16, '\0') + le(30000, 4) + le(30000, 4), 0, 0},
        {"two bytes", "GI", 0, 0},
    };
    for (const Sized& c : cases) {
        std::optional<picture::Declared> size = walk(c.data);
        // Fatal on a mismatch, so the first wrong case ends the loop; a width of 0 stands for
        // nothing declared.
        ASSERT_EQ(size.has_value(), c.width != 0) << c.what;
        if (!size) continue;
        EXPECT_EQ(size->width, c.width) << c.what;
        EXPECT_EQ(size->height, c.height) << c.what;
        EXPECT_FALSE(size->huffman) << c.what;
    }
}

TEST(DeclaredSize, ReadsNoFurtherThanTheCodecBeforeItGivesUp) {
    // Not a JPEG file for the codec, which looks no further either.
    Recording stream{std::string("\xFF\xD8\x00", 3) + std::string(1 << 20, '\0') + sof0};
    EXPECT_FALSE(picture::declared(stream.reader()));
    // The third byte is not FF, so the three bytes that tell the formats apart are the only ones
    // read.
    EXPECT_EQ(stream.offset, 3u);
    EXPECT_FALSE(picture::refused(stream.reader()));
}

TEST(DeclaredSize, LooksForTheFrameHeaderInTheFirst16MiBOnly) {
    // 64 MiB of bytes that are not a marker, then a frame header: the codec
    // scans through them, the check gives up and leaves the file to it.
    const std::string head = soi + "\xFF\x00";
    const std::uint64_t zeros = 64u << 20;
    std::uint64_t offset = 0;
    // Makes the bytes on request instead of holding 64 MiB: the head, then the zeros, then the
    // frame header. The first zero follows the head's final FF, which makes it a stuffed zero that
    // the walk passes over.
    auto stream = [&](std::size_t n) {
        std::string chunk;
        for (; chunk.size() < n && offset < head.size(); ++offset) chunk += head[offset];
        std::uint64_t zero_end = head.size() + zeros;
        // The inner min keeps the unsigned subtraction from wrapping once the offset has passed
        // the end of the zeros.
        std::size_t zero_count =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - chunk.size(), zero_end - std::min(offset, zero_end)));
        chunk.append(zero_count, '\0');
        offset += zero_count;
        std::string tail = frame('\xC0', 30000, 30000);
        for (; chunk.size() < n && offset - zero_end < tail.size(); ++offset) chunk += tail[offset - zero_end];
        return chunk;
    };
    EXPECT_FALSE(picture::declared(stream));
    // The limit applies to bytes consumed, while the offset counts bytes fetched, so the last
    // request may overshoot the limit by up to its own 4096 bytes.
    EXPECT_LE(offset, (16u << 20) + 4096);
    EXPECT_GE(offset, 16u << 20);
}

struct Rule {
    const char* what;
    picture::Declared declared;
    std::uint64_t file_bytes;
    bool refused;
};

TEST(PictureBombRule, RefusesByPixelsAndByPixelsPerByteForHuffmanCodingOnly) {
    const std::uint64_t huge = 1ull << 62;
    // The cases sit on both sides of each bound. The bytes needed are the pixels divided by 1024,
    // rounded up: 16,000,001 gives 15,626, so 15,625 bytes are refused and 15,626 are not.
    // 178,956,970 gives 174,763 in the same way, and one pixel more is refused whatever the file's
    // length.
    const std::vector<Rule> cases = {
        {"16,000,000 pixels in 1 byte", {4000, 4000, true}, 1, false},
        {"16,000,000 pixels, arithmetic, in 1 byte", {16000000, 1, false}, 1, false},
        {"16,000,001 pixels, Huffman, in 15,625 bytes", {16000001, 1, true}, 15625, true},
        {"16,000,001 pixels, Huffman, in 15,626 bytes", {16000001, 1, true}, 15626, false},
        {"16,000,001 pixels, arithmetic, in 1 byte", {16000001, 1, false}, 1, false},
        {"178,956,970 pixels, arithmetic, in 1 byte", {178956970, 1, false}, 1, false},
        {"178,956,971 pixels, arithmetic, in a huge file", {178956971, 1, false}, huge, true},
        {"178,956,970 pixels, Huffman, in 174,762 bytes", {89478485, 2, true}, 174762, true},
        {"178,956,970 pixels, Huffman, in 174,763 bytes", {89478485, 2, true}, 174763, false},
        {"178,956,971 pixels, Huffman, in a huge file", {178956971, 1, true}, huge, true},
        {"30000 x 30000, Huffman, in a huge file", {30000, 30000, true}, huge, true},
        {"30000 x 30000, arithmetic, in 4 KB", {30000, 30000, false}, 4096, true},
        {"the largest PNG", {0x7FFFFFFF, 0x7FFFFFFF, false}, 100, true},
        {"0 x 65535", {0, 65535, true}, 1, false},
    };
    for (const Rule& c : cases) {
        std::vector<std::uint64_t> asked;
        // Stands in for the file: answers from the case's length and notes each question, so that
        // a needless one is caught too.
        bool refused = picture::refused(c.declared, [&](std::uint64_t n) {
            asked.push_back(n);
            return c.file_bytes >= n;
        });
        EXPECT_EQ(refused, c.refused) << c.what;
        // The file's length matters only between the two pixel bounds.
        std::uint64_t pixels = c.declared.pixels();
        EXPECT_EQ(asked.size(), c.declared.huffman && pixels > 16000000 && pixels <= 178956970 ? 1u : 0u)
            << c.what;
    }
}

TEST(PictureBombRule, ReadsOnNoFurtherThanTheLengthTheHuffmanBoundAsks) {
    // 20,000,000 pixels need 19,532 bytes; the file goes on.
    std::string header = soi + app0 + frame('\xC0', 5000, 4000);
    Recording stream{header + std::string(1 << 20, '\0')};
    // The walk stops after 29 bytes, at the end of the frame's width. The length check counts
    // these and asks for the remaining 19,503 only.
    EXPECT_FALSE(picture::refused(stream.reader()));
    EXPECT_EQ(stream.offset, 19532u);
}

}  // namespace
}  // namespace mirelkast
