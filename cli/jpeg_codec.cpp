#include "cli/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mirelkast::codec {

namespace {

// The library reports errors through error_exit, which must not return:
// it jumps back to the guard around the call. Warnings (damaged data the
// library works around) are counted, and the first one's message kept for
// the export to name the damage; messages are never printed.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings;
    char first_warning[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void on_message(j_common_ptr info, int level) {
    if (level >= 0) return;
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    if (manager->warnings++ == 0) info->err->format_message(info, manager->first_warning);
}

void on_output(j_common_ptr) {}

void install(ErrorManager& manager) {
    jpeg_std_error(&manager.base);
    manager.base.error_exit = on_error;
    manager.base.emit_message = on_message;
    manager.base.output_message = on_output;
    manager.warnings = 0;
    manager.first_warning[0] = '\0';
}

// Calls `work` with a jump back for the library's errors: false when one was
// raised. `work` holds only plain data, since the jump unwinds no C++ frame.
template <class Work>
bool guarded(ErrorManager& manager, Work&& work) {
    if (setjmp(manager.jump) != 0) return false;
    work();
    return true;
}

// OpenCV's limits on what it decodes at all (its CV_IO_MAX_IMAGE_* defaults).
constexpr long long max_side = 1 << 20;
constexpr long long max_pixels = 1LL << 30;

// The frame's marker (SOF0 baseline, SOF2 progressive...), read from the
// segments before it: the library tells progressive from sequential, but
// not baseline from extended. 0 when there is none before the scan data.
int frame_marker(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 2;  // after SOI
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return 0;
        int marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC))
            return marker;
        if (marker == 0xDA || marker == 0xD9) return 0;
        std::size_t length = (std::size_t(data[at + 2]) << 8) | data[at + 3];
        if (length < 2) return 0;
        at += 2 + length;
    }
    return 0;
}

unsigned read16(const std::uint8_t* p, bool big) { return big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]; }

unsigned long read32(const std::uint8_t* p, bool big) {
    return big ? (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
               : (static_cast<unsigned long>(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
}

// The orientation tag of one EXIF block ("Exif\0\0" then a TIFF header): 1
// without the tag, 0 when the block cannot be read.
int exif_orientation(const std::uint8_t* exif, std::size_t size) {
    const std::uint8_t* tiff = exif + 6;
    std::size_t length = size - 6;
    if (length < 8) return 0;
    bool big;
    if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
    else if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
    else return 0;
    if (read16(tiff + 2, big) != 42) return 0;
    unsigned long ifd = read32(tiff + 4, big);
    if (ifd > length - 2) return 0;
    unsigned entries = read16(tiff + ifd, big);
    if (ifd + 2 + 12ul * entries > length) return 0;
    for (unsigned i = 0; i < entries; ++i) {
        const std::uint8_t* entry = tiff + ifd + 2 + 12 * i;
        if (read16(entry, big) != 0x0112) continue;
        if (read16(entry + 2, big) != 3 || read32(entry + 4, big) != 1) return 0;  // one SHORT
        return static_cast<int>(read16(entry + 8, big));
    }
    return 1;
}

// The library's entropy decoder, as its internal header declares it: every
// libjpeg since 6b begins it with these two functions. The view wraps
// decode_mcu, which hands each MCU's coefficients out (or drops them, for
// rows skipped).
struct EntropyDecoder {
    void (*start_pass)(j_decompress_ptr);
    boolean (*decode_mcu)(j_decompress_ptr, JBLOCKROW*);
};

// The lowest frequencies of every block of a picture of one sequential scan,
// kept as the library decodes them: coefficients 0, 1, 8 and 9 in natural
// order (the mean, the first horizontal, vertical and diagonal slopes),
// quantised, per component.
struct Watch {
    struct Plane {
        int mcu_width = 1, mcu_height = 1;  // the component's blocks in an MCU
        int h = 1, v = 1;                   // its sampling factors
        int blocks_wide = 0, blocks_high = 0;
        float q[4] = {0, 0, 0, 0};          // the quantisation of those coefficients
        std::vector<JCOEF> kept;            // four a block, row after row
    };
    bool on = false;
    boolean (*decode)(j_decompress_ptr, JBLOCKROW*) = nullptr;
    long mcus = 0, mcus_wanted = 0;
    int mcus_per_row = 1;
    int mcu_x = 0, mcu_y = 0;  // of the next MCU
    int max_h = 1, max_v = 1;
    int scan_components = 0;
    int order[MAX_COMPS_IN_SCAN] = {0, 0, 0, 0};  // scan position: plane
    Plane planes[3];
    JBLOCK scratch[D_MAX_BLOCKS_IN_MCU];
    JBLOCKROW rows[D_MAX_BLOCKS_IN_MCU];
};

boolean watched_mcu(j_decompress_ptr d, JBLOCKROW* data) {
    Watch& w = *static_cast<Watch*>(d->client_data);
    JBLOCKROW* blocks = data;
    if (!blocks) {  // a skipped row's MCU: decoded into the scratch blocks instead of dropped
        for (int b = 0; b < d->blocks_in_MCU; ++b) w.scratch[b][1] = w.scratch[b][8] = w.scratch[b][9] = 0;
        blocks = w.rows;
    }
    if (!w.decode(d, blocks)) return FALSE;
    if (w.mcus++ >= w.mcus_wanted) return TRUE;  // more MCUs than the frame holds: view refuses
    int mx = w.mcu_x, my = w.mcu_y;
    if (++w.mcu_x == w.mcus_per_row) {
        w.mcu_x = 0;
        ++w.mcu_y;
    }
    int b = 0;
    for (int ci = 0; ci < w.scan_components; ++ci) {
        Watch::Plane& p = w.planes[w.order[ci]];
        for (int y = 0; y < p.mcu_height; ++y) {
            JCOEF* out = &p.kept[4 * (std::size_t(my * p.mcu_height + y) * p.blocks_wide + std::size_t(mx) * p.mcu_width)];
            for (int x = 0; x < p.mcu_width; ++x, ++b, out += 4) {
                const JCOEF* c = blocks[b][0];
                out[0] = c[0];
                out[1] = c[1];
                out[2] = c[8];
                out[3] = c[9];
            }
        }
    }
    return TRUE;
}

// A sample, rounded and clamped to 0..255, clamped as an integer (which the
// compiler does with conditional moves): a branch per sample, taken as the
// picture's content has it, cost more than the arithmetic. The values are
// far within an int (a coefficient times its quantisation).
unsigned char clamped(float value) {
    int rounded = static_cast<int>(value + 0.5f);  // towards zero: what is under 0 gives 0 below
    rounded = rounded < 0 ? 0 : rounded;
    return static_cast<unsigned char>(rounded > 255 ? 255 : rounded);
}

// A component's samples at n x n a block (n 1 or 2), blocks_wide * n wide:
// at 1 the block's mean, as the library's 1/8 scaled decode gives it; at 2
// the means of its four quarters from the mean and the first slopes.
std::vector<unsigned char> samples_of(const Watch::Plane& p, int n) {
    // The mean over half a block of the first cosine of the 8-point DCT,
    // with the transform's scale factors: cos(pi/16)..cos(7pi/16) averaged.
    const float half = 0.64072f;
    const float slope = half / (4.f * 1.41421356f), diagonal = half * half / 4.f;
    int wide = p.blocks_wide * n;
    std::vector<unsigned char> out(std::size_t(wide) * p.blocks_high * n);
    const JCOEF* c = p.kept.data();
    for (int by = 0; by < p.blocks_high; ++by) {
        for (int bx = 0; bx < p.blocks_wide; ++bx, c += 4) {
            float mean = c[0] * p.q[0] / 8.f + 128.f;
            unsigned char* at = &out[std::size_t(by) * n * wide + std::size_t(bx) * n];
            if (n == 1) {
                *at = clamped(mean);
                continue;
            }
            float across = slope * c[1] * p.q[1], down = slope * c[2] * p.q[2], both = diagonal * c[3] * p.q[3];
            at[0] = clamped(mean + across + down + both);
            at[1] = clamped(mean - across + down - both);
            at[wide] = clamped(mean + across - down - both);
            at[wide + 1] = clamped(mean - across - down + both);
        }
    }
    return out;
}

}  // namespace

struct DecoderState {
    jpeg_decompress_struct info;
    ErrorManager errors;
    bool created = false;
    bool read_whole = false;  // a read ran to the end with no warning
    Watch watch;
};

RegionDecoder::RegionDecoder() : state_(new DecoderState) {}

RegionDecoder::~RegionDecoder() {
    if (state_->created) jpeg_destroy_decompress(&state_->info);
}

bool RegionDecoder::open(const std::uint8_t* data, std::size_t size) {
    // OpenCV takes a file for a JPEG by these three bytes.
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return false;
    int frame = frame_marker(data, size);
    if (frame != 0xC0 && frame != 0xC2) return false;
    DecoderState& s = *state_;
    install(s.errors);
    s.info.err = &s.errors.base;
    bool header = guarded(s.errors, [&] {
        jpeg_create_decompress(&s.info);
        s.created = true;
        jpeg_mem_src(&s.info, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
        jpeg_save_markers(&s.info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&s.info, TRUE);
    });
    if (!header || s.errors.warnings) return false;
    jpeg_decompress_struct& d = s.info;
    if (d.data_precision != 8 || d.arith_code) return false;
    if (d.image_width > max_side || d.image_height > max_side ||
        static_cast<long long>(d.image_width) * d.image_height > max_pixels)
        return false;
    bool grey = d.jpeg_color_space == JCS_GRAYSCALE && d.num_components == 1;
    bool ycc = d.jpeg_color_space == JCS_YCbCr && d.num_components == 3;
    if (!grey && !ycc) return false;
    int h = d.comp_info[0].h_samp_factor, v = d.comp_info[0].v_samp_factor;
    if (ycc) {
        for (int c = 1; c < 3; ++c)
            if (d.comp_info[c].h_samp_factor != 1 || d.comp_info[c].v_samp_factor != 1) return false;
        // 4:4:4, 4:2:2, 4:4:0, 4:2:0, 4:1:1 and 4:1:0 (h 4 x v 2).
        if (!((h == 1 || h == 2 || h == 4) && (v == 1 || v == 2))) return false;
    }
    info_.height = static_cast<int>(d.image_height);
    info_.width = static_cast<int>(d.image_width);
    info_.components = d.num_components;
    info_.progressive = d.progressive_mode != 0;
    info_.tall_chroma = ycc && h == 1 && v == 2;
    int exif_blocks = 0;
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        info_.orientation = ++exif_blocks > 1 ? 0 : exif_orientation(m->data, m->data_length);
    }
    // As OpenCV asks: BGR, the library's default decode otherwise.
    d.out_color_space = JCS_EXT_BGR;
    bool started = guarded(s.errors, [&] { jpeg_start_decompress(&d); });
    if (!started || s.errors.warnings || d.output_components != 3) return false;
    usable_ = true;
    return true;
}

bool RegionDecoder::crop(int col_begin, int col_end, int& first_col, int& cols) {
    if (!usable_ || col_begin < 0 || col_end > info_.width || col_begin >= col_end) return false;
    jpeg_decompress_struct& d = state_->info;
    int unit = d.max_h_samp_factor * DCTSIZE;  // an iMCU's width
    int begin = col_begin > unit ? col_begin - unit : 0;
    int end = col_end + unit < info_.width ? col_end + unit : info_.width;
    JDIMENSION offset = static_cast<JDIMENSION>(begin), width = static_cast<JDIMENSION>(end - begin);
    if (begin > 0 || end < info_.width) {
        if (!guarded(state_->errors, [&] { jpeg_crop_scanline(&d, &offset, &width); })) return usable_ = false;
    }
    first_col = static_cast<int>(offset);
    cols = static_cast<int>(width);
    return static_cast<int>(d.output_width) == cols;
}

bool RegionDecoder::read(const std::vector<std::pair<int, int>>& rows, std::uint8_t* out, std::size_t row_bytes) {
    if (!usable_ || rows.empty()) return false;
    usable_ = false;  // one read a decoder
    jpeg_decompress_struct& d = state_->info;
    if (row_bytes < std::size_t(d.output_width) * 3) return false;
    int first = rows.front().first;
    const std::pair<int, int>* interval = rows.data();
    const std::pair<int, int>* last = interval + rows.size();
    for (; interval != last; ++interval)
        if (interval->first < 0 || interval->second > info_.height || interval->first >= interval->second ||
            (interval != rows.data() && interval->first < interval[-1].second))
            return false;
    // The rest of the picture is read too, without its pixels (the entropy
    // data only, up to the last row, which is decoded): damage there, which
    // the library reports as a warning at the latest when it meets the end
    // of the data, means that this may be damaged data the library decodes
    // without a word, and which another release of it (OpenCV's) decodes
    // otherwise.
    std::vector<std::uint8_t> last_row(row_bytes);
    bool done = guarded(state_->errors, [&] {
        for (const std::pair<int, int>* at = rows.data(); at != last; ++at) {
            if (static_cast<int>(d.output_scanline) < at->first)
                jpeg_skip_scanlines(&d, static_cast<JDIMENSION>(at->first - d.output_scanline));
            while (static_cast<int>(d.output_scanline) < at->second) {
                JSAMPROW row = out + (d.output_scanline - first) * row_bytes;
                if (jpeg_read_scanlines(&d, &row, 1) != 1) return;
            }
        }
        // Skipping to the very end would skip the data too.
        if (static_cast<int>(d.output_scanline) + 1 < info_.height)
            jpeg_skip_scanlines(&d, static_cast<JDIMENSION>(info_.height - 1 - d.output_scanline));
        JSAMPROW row = last_row.data();
        if (static_cast<int>(d.output_scanline) < info_.height) jpeg_read_scanlines(&d, &row, 1);
        if (static_cast<int>(d.output_scanline) == info_.height) jpeg_finish_decompress(&d);
    });
    state_->read_whole = done && !state_->errors.warnings && static_cast<int>(d.output_scanline) == info_.height;
    return state_->read_whole;
}

bool RegionDecoder::watch() {
    jpeg_decompress_struct& d = state_->info;
    if (!usable_ || d.output_scanline != 0 || d.progressive_mode || d.comps_in_scan != d.num_components ||
        d.num_components > 3 || !d.entropy)
        return false;
    Watch& w = state_->watch;
    w.mcus_per_row = static_cast<int>(d.MCUs_per_row);
    w.mcus_wanted = static_cast<long>(d.MCUs_per_row) * static_cast<long>(d.MCU_rows_in_scan);
    w.max_h = d.max_h_samp_factor;
    w.max_v = d.max_v_samp_factor;
    w.scan_components = d.comps_in_scan;
    for (int ci = 0; ci < d.comps_in_scan; ++ci) {
        const jpeg_component_info* comp = d.cur_comp_info[ci];
        if (!comp || comp->component_index < 0 || comp->component_index >= 3 || !comp->quant_table) return false;
        w.order[ci] = comp->component_index;
        Watch::Plane& p = w.planes[comp->component_index];
        p.mcu_width = comp->MCU_width;
        p.mcu_height = comp->MCU_height;
        p.h = comp->h_samp_factor;
        p.v = comp->v_samp_factor;
        p.blocks_wide = w.mcus_per_row * p.mcu_width;
        p.blocks_high = static_cast<int>(d.MCU_rows_in_scan) * p.mcu_height;
        const UINT16* q = comp->quant_table->quantval;  // natural order
        p.q[0] = q[0];
        p.q[1] = q[1];
        p.q[2] = q[8];
        p.q[3] = q[9];
        p.kept.assign(4 * std::size_t(p.blocks_wide) * p.blocks_high, 0);
    }
    for (int b = 0; b < D_MAX_BLOCKS_IN_MCU; ++b) w.rows[b] = &w.scratch[b];
    auto* entropy = reinterpret_cast<EntropyDecoder*>(d.entropy);
    w.decode = entropy->decode_mcu;
    entropy->decode_mcu = watched_mcu;
    d.client_data = &w;
    w.on = true;
    return true;
}

bool RegionDecoder::view(int side, int quality, std::string& jpeg) {
    Watch& w = state_->watch;
    if (usable_ && (w.on || watch())) {
        // Nothing read yet: the entropy data only, but for a few pixels of
        // the last row (skipping to the very end would skip the data too).
        int first_col = 0, cols = 0;
        if (crop(0, 1, first_col, cols)) {
            std::vector<std::uint8_t> row(std::size_t(cols) * 3);
            read({{info_.height - 1, info_.height}}, row.data(), row.size());
        }
    }
    if (!w.on || !state_->read_whole || w.mcus != w.mcus_wanted || side < 1) return false;
    int longer = info_.width > info_.height ? info_.width : info_.height;
    int n = (longer + 7) / 8 * 2 * 4 <= side * 5 ? 2 : 1;
    int vw = (info_.width * n + 7) / 8, vh = (info_.height * n + 7) / 8;
    // Scaled down to `side` (the nearest sample) when even an eighth is larger.
    int big = vw > vh ? vw : vh;
    int width = big > side ? static_cast<int>((long long)vw * side / big) : vw;
    int height = big > side ? static_cast<int>((long long)vh * side / big) : vh;
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    // The view's planes as the encoder takes them raw: luma at width x
    // height, each chroma at half of that both ways (4:2:0), padded to whole
    // MCUs of the view. Each sample is the nearest of the picture's own
    // plane; where that is the plane's samples as they lie (no scaling, a
    // 4:2:0 picture's chroma), they are taken as they are, with the picture's
    // padding blocks beyond its edge.
    int components = info_.components;
    int unit = components == 1 ? 8 : 16;
    int padded_w = (width + unit - 1) / unit * unit, padded_h = (height + unit - 1) / unit * unit;
    std::vector<unsigned char> samples[3], own[3];
    const unsigned char* plane[3] = {nullptr, nullptr, nullptr};
    std::size_t stride[3] = {0, 0, 0};
    for (int c = 0; c < components; ++c) {
        const Watch::Plane& p = w.planes[c];
        samples[c] = samples_of(p, n);
        int sub = c == 0 ? 1 : 2;  // view pixels a sample of this plane covers, each way
        int out_w = padded_w / sub, out_h = padded_h / sub;
        int real_w = (width + sub - 1) / sub, real_h = (height + sub - 1) / sub;
        int have_w = p.blocks_wide * n, have_h = p.blocks_high * n;
        std::vector<int> column(static_cast<std::size_t>(out_w)), row(static_cast<std::size_t>(out_h));
        bool as_they_lie = out_w <= have_w && out_h <= have_h;
        for (int x = 0; x < out_w; ++x) {
            int at = (x < real_w ? x : real_w - 1) * sub;
            int from = static_cast<int>((long long)at * vw / width) * p.h / w.max_h;
            column[std::size_t(x)] = from < have_w ? from : have_w - 1;
            if (x < real_w && column[std::size_t(x)] != x) as_they_lie = false;
        }
        for (int y = 0; y < out_h; ++y) {
            int at = (y < real_h ? y : real_h - 1) * sub;
            int from = static_cast<int>((long long)at * vh / height) * p.v / w.max_v;
            row[std::size_t(y)] = from < have_h ? from : have_h - 1;
            if (y < real_h && row[std::size_t(y)] != y) as_they_lie = false;
        }
        if (as_they_lie) {
            plane[c] = samples[c].data();
            stride[c] = std::size_t(have_w);
            continue;
        }
        own[c].resize(std::size_t(out_w) * out_h);
        unsigned char* out = own[c].data();
        for (int y = 0; y < out_h; ++y) {
            const unsigned char* in = &samples[c][std::size_t(row[std::size_t(y)]) * have_w];
            for (int x = 0; x < out_w; ++x) *out++ = in[column[std::size_t(x)]];
        }
        plane[c] = own[c].data();
        stride[c] = std::size_t(out_w);
    }
    return encode_planes(plane, stride, components, height, width, quality, jpeg);
}

std::string RegionDecoder::first_warning() const {
    return state_ && state_->errors.warnings ? std::string(state_->errors.first_warning) : std::string();
}

namespace {

// One compression into memory: the compressor's life, its errors and its
// buffer, around `write`, which sets the picture up and feeds it.
template <typename Write>
bool compress(std::string& jpeg, Write write) {
    jpeg_compress_struct c;
    ErrorManager errors;
    install(errors);
    c.err = &errors.base;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;
    bool done = guarded(errors, [&] {
        jpeg_create_compress(&c);
        created = true;
        jpeg_mem_dest(&c, &buffer, &size);
        write(c);
        jpeg_finish_compress(&c);
    });
    if (done) jpeg.assign(reinterpret_cast<const char*>(buffer), size);
    if (created) jpeg_destroy_compress(&c);
    std::free(buffer);
    return done;
}

}  // namespace

bool encode_bgr(const std::uint8_t* pixels, int height, int width, std::ptrdiff_t row_stride, int quality,
                std::string& jpeg) {
    if (height <= 0 || width <= 0) return false;
    return compress(jpeg, [&](jpeg_compress_struct& c) {
        c.image_width = static_cast<JDIMENSION>(width);
        c.image_height = static_cast<JDIMENSION>(height);
        c.input_components = 3;
        c.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(pixels + std::ptrdiff_t(c.next_scanline) * row_stride);
            jpeg_write_scanlines(&c, &row, 1);
        }
    });
}

bool encode_planes(const unsigned char* const* planes, const std::size_t* strides, int components, int height,
                   int width, int quality, std::string& jpeg) {
    if (height <= 0 || width <= 0 || (components != 1 && components != 3)) return false;
    JSAMPROW rows[3][2 * DCTSIZE];
    JSAMPARRAY arrays[3] = {rows[0], rows[1], rows[2]};
    return compress(jpeg, [&](jpeg_compress_struct& c) {
        c.image_width = static_cast<JDIMENSION>(width);
        c.image_height = static_cast<JDIMENSION>(height);
        c.input_components = components;
        c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        jpeg_set_defaults(&c);  // YCbCr: luma 2 x 2, chroma 1 x 1 (4:2:0)
        jpeg_set_quality(&c, quality, TRUE);
        c.dct_method = JDCT_IFAST;  // as good as the exact one at this quality, and faster
        c.raw_data_in = TRUE;
        jpeg_start_compress(&c, TRUE);
        const int lines = c.max_v_samp_factor * DCTSIZE;
        while (c.next_scanline < c.image_height) {
            for (int ci = 0; ci < components; ++ci) {
                int per = lines * c.comp_info[ci].v_samp_factor / c.max_v_samp_factor;
                std::size_t first = std::size_t(c.next_scanline) * c.comp_info[ci].v_samp_factor / c.max_v_samp_factor;
                for (int i = 0; i < per; ++i)
                    rows[ci][i] = const_cast<JSAMPROW>(planes[ci] + (first + std::size_t(i)) * strides[ci]);
            }
            jpeg_write_raw_data(&c, arrays, static_cast<JDIMENSION>(lines));
        }
    });
}

NewFile write_new_file(const std::string& path, const std::string& data) {
#if defined(__linux__) && defined(O_TMPFILE)
    std::string folder = path;
    std::string::size_type slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return NewFile::not_here;  // no unnamed files here: the caller's way says why, if it fails too
    const char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int error = written < 0 ? errno : ENOSPC;
            ::close(fd);  // the file had no name: closing it leaves nothing
            errno = error;
            return NewFile::failed;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int linked = ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    int error = errno;
    if (::close(fd) != 0 && linked == 0) {
        // A late write error (some network file systems report them at
        // close): the name now holds a file that may be short.
        error = errno;
        ::unlink(path.c_str());
        errno = error;
        return NewFile::failed;
    }
    if (linked == 0) return NewFile::written;
    if (error == ENOSPC || error == EDQUOT || error == EIO) {
        errno = error;
        return NewFile::failed;
    }
    return NewFile::not_here;  // EEXIST, no /proc, a file system that refuses links...
#else
    (void)path;
    (void)data;
    return NewFile::not_here;
#endif
}

}  // namespace mirelkast::codec
