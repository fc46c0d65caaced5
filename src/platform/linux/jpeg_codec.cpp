/*
 * Compresses tightly packed BGR pixels into a JPEG held in a string, and decompresses a JPEG into
 * BGRX pixels of an expected size, through libjpeg's in-memory source and destination. Both
 * routines replace libjpeg's fatal-error exit with a jump back to a setjmp point inside the
 * routine. That point destroys the codec state and turns the library's message code and text into
 * a PlatformError. Library warnings are silenced.
 */
#include "platform/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace tarvo::platform {

namespace {

// libjpeg reports errors through a jump back into the caller.
struct ErrorJump {
    // Must stay the first member: on_error casts the libjpeg error pointer back to the whole
    // ErrorJump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;
};

// libjpeg requires that error_exit does not return, so this records the code and text, then jumps
// to the caller's setjmp.
void on_error(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorJump*>(info->err);
    e->code = info->err->msg_code;
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

void no_output(j_common_ptr) {}

PlatformError jpeg_failure(const ErrorJump& e) { return PlatformError{static_cast<uint32_t>(e.code), e.message}; }

}  // namespace

Result<std::string> encode_jpeg_bgr(const uint8_t* pixels, uint32_t width, uint32_t height) {
    if (!pixels || width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return PlatformError{0, "taille d'image invalide"};
    jpeg_compress_struct c{};
    ErrorJump err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.output_message = no_output;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Any libjpeg error after this point resumes here with a nonzero value. The output buffer that
    // jpeg_mem_dest allocates is freed on that path too.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::free(buffer);
        return jpeg_failure(err);
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // Rows are tightly packed at width × 3 bytes, with no padding; a 640-pixel row starts 1920
        // bytes after the previous one.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(c.next_scanline) * width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

Result<void> decode_jpeg_bgrx(std::span<const uint8_t> data, uint32_t width, uint32_t height, uint8_t* out) {
    if (data.empty()) return PlatformError{0, "image JPEG vide"};
    jpeg_decompress_struct d{};
    ErrorJump err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.output_message = no_output;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return jpeg_failure(err);
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    // A size mismatch returns before any scanline is written, so out is left untouched. When sizes
    // match, out must hold width × height × 4 bytes.
    if (d.output_width != width || d.output_height != height || d.output_components != 4) {
        jpeg_destroy_decompress(&d);
        return PlatformError{0, "taille d'image JPEG inattendue"};
    }
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out + static_cast<std::size_t>(d.output_scanline) * width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return {};
}

}  // namespace tarvo::platform
