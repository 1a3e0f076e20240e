#include "module/picture_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelkast {
namespace {

// A stream over `data` that records the size of every request.
struct Recording {
    std::string data;
    std::size_t offset = 0;
    std::vector<std::size_t> asked;
    jpeg::Read reader() {
        return [this](std::size_t n) {
            asked.push_back(n);
            std::string chunk = data.substr(offset, n);
            offset += chunk.size();
            return chunk;
        };
    }
};

std::optional<jpeg::FrameSize> walk(const std::string& data) {
    Recording stream{data};
    return jpeg::frame_size(stream.reader());
}

const std::string soi = "\xFF\xD8";
const std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
const std::string dqt = std::string("\xFF\xDB\x00\x05\x00\x01\x02", 7);
// 3000 lines of 4000 samples, three components.
const std::string sof0 =
    std::string("\xFF\xC0\x00\x11\x08\x0B\xB8\x0F\xA0\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);

std::string with_marker(std::string frame, char marker) {
    frame[1] = marker;
    return frame;
}

struct Case {
    const char* what;
    std::string data;
    bool found;
};

TEST(JpegFrameSize, WalksTheSegmentsAsTheDecoderDoes) {
    const std::vector<Case> cases = {
        {"plain header", soi + app0 + dqt + sof0, true},
        {"frame header first", soi + sof0, true},
        {"progressive (SOF2)", soi + dqt + with_marker(sof0, '\xC2'), true},
        {"lossless (SOF3)", soi + with_marker(sof0, '\xC3'), true},
        {"arithmetic (SOF9)", soi + with_marker(sof0, '\xC9'), true},
        {"SOF15", soi + with_marker(sof0, '\xCF'), true},
        {"fill bytes before a marker", soi + "\xFF\xFF\xFF" + app0 + "\xFF" + sof0, true},
        {"bytes that are not a marker", soi + "junk" + app0 + std::string("\x00\x12\xFF\x00\x07", 5) + sof0, true},
        {"restart and TEM markers", soi + "\xFF\xD0\xFF\x01" + sof0, true},
        {"length 0 skips nothing", soi + std::string("\xFF\xFE\x00\x00", 4) + sof0, true},
        {"length 1 skips nothing", soi + std::string("\xFF\xE5\x00\x01", 4) + sof0, true},
        {"DHT, JPG and DAC are no frame headers",
         soi + with_marker(dqt, '\xC4') + with_marker(dqt, '\xC8') + with_marker(dqt, '\xCC') + sof0, true},
        {"a 65,533-byte APP1 segment", soi + "\xFF\xE1\xFF\xFF" + std::string(65533, '\xC0') + sof0, true},
        {"empty", "", false},
        {"one byte", "\xFF", false},
        {"no start of image", app0 + sof0, false},
        {"PNG", "\x89PNG\r\n\x1A\n" + sof0, false},
        {"start of image only", soi, false},
        {"ends inside a segment", soi + app0.substr(0, 10), false},
        {"ends inside the frame header", soi + sof0.substr(0, 8), false},
        {"ends after a length", soi + sof0.substr(0, 4), false},
        {"ends in fill bytes", soi + "\xFF\xFF", false},
        {"end of image first", soi + "\xFF\xD9" + sof0, false},
        {"a second start of image", soi + "\xFF\xD8" + sof0, false},
        {"frame header only inside a segment", soi + std::string("\xFF\xE1\x00\x15", 4) + sof0, false},
        {"DHT only", soi + with_marker(dqt, '\xC4'), false},
    };
    for (const Case& c : cases) {
        std::optional<jpeg::FrameSize> size = walk(c.data);
        EXPECT_EQ(size.has_value(), c.found) << c.what;
        if (size && c.found) {
            EXPECT_EQ(size->width, 4000u) << c.what;
            EXPECT_EQ(size->height, 3000u) << c.what;
        }
    }
}

TEST(JpegFrameSize, ReadsNoFurtherThanTheFrameDimensions) {
    std::string app1 = std::string("\xFF\xE1\x40\x00", 4) + std::string(0x4000 - 2, 'x');
    std::string header = soi + app0 + app1 + dqt + sof0;
    Recording stream{header + std::string(1 << 20, '\x55')};
    ASSERT_TRUE(jpeg::frame_size(stream.reader()));
    // Up to and including the frame header's width: SOI, the segments, then
    // marker, length, precision, height and width of the frame header.
    EXPECT_EQ(stream.offset, header.size() - sof0.size() + 9);
    EXPECT_LE(stream.asked.size(), 10u);  // two for each segment and the start, not one per byte
}

TEST(JpegFrameSize, ScansThroughLongRunsOfNonMarkerBytesInFewReads) {
    Recording stream{soi + std::string(1 << 20, '\x00') + sof0};
    ASSERT_TRUE(jpeg::frame_size(stream.reader()));
    EXPECT_LT(stream.asked.size(), 300u);
}

TEST(JpegFrameSize, TakesMoreThanWasAskedForWhenTheReaderGivesIt) {
    std::string data = soi + app0 + dqt + sof0;
    std::size_t offset = 0;
    auto generous = [&](std::size_t n) {
        std::string chunk = data.substr(offset, n + 3);
        offset += chunk.size();
        return chunk;
    };
    std::optional<jpeg::FrameSize> size = jpeg::frame_size(generous);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 4000u);
    EXPECT_EQ(size->height, 3000u);
}

}  // namespace
}  // namespace mirelkast
