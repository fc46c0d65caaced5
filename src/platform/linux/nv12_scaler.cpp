// libswscale backend of the NV12 scaler.
#include "platform/nv12_scaler.h"
#include "platform/linux/av_log_route.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tarvo::platform {

namespace {

// BT.709 limited range in 16-bit fixed point (chroma from the sum of a 2 × 2
// block, hence 18 bits there).
constexpr int kYr = 11966, kYg = 40254, kYb = 4064;
constexpr int kUr = -6596, kUg = -22189, kUb = 28785;
constexpr int kVr = 28785, kVg = -26145, kVb = -2640;

// A picture of exactly the area's size needs no scaling: a direct pass,
// several times faster than the general scaler.
void bgr0_to_nv12(const BgraView& src, uint8_t* y, uint8_t* uv, uint32_t stride, uint32_t uv_stride) {
    const uint32_t w = src.width;
    for (uint32_t row = 0; row + 1 < src.height; row += 2) {
        const uint8_t* s0 = src.pixels + size_t(row) * src.stride;
        const uint8_t* s1 = s0 + src.stride;
        uint8_t* y0 = y + size_t(row) * stride;
        uint8_t* y1 = y0 + stride;
        uint8_t* c = uv + size_t(row / 2) * uv_stride;
        for (uint32_t x = 0; x < w; ++x) {
            y0[x] = uint8_t((kYr * s0[4 * x + 2] + kYg * s0[4 * x + 1] + kYb * s0[4 * x] + (16 << 16) + (1 << 15)) >> 16);
            y1[x] = uint8_t((kYr * s1[4 * x + 2] + kYg * s1[4 * x + 1] + kYb * s1[4 * x] + (16 << 16) + (1 << 15)) >> 16);
        }
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            int r = s0[4 * x + 2] + s0[4 * x + 6] + s1[4 * x + 2] + s1[4 * x + 6];
            int g = s0[4 * x + 1] + s0[4 * x + 5] + s1[4 * x + 1] + s1[4 * x + 5];
            int b = s0[4 * x] + s0[4 * x + 4] + s1[4 * x] + s1[4 * x + 4];
            c[x] = uint8_t((kUr * r + kUg * g + kUb * b + (128 << 18) + (1 << 17)) >> 18);
            c[x + 1] = uint8_t((kVr * r + kVg * g + kVb * b + (128 << 18) + (1 << 17)) >> 18);
        }
    }
}

class Nv12ScalerImpl final : public Nv12Scaler {
public:
    Nv12ScalerImpl(SwsContext* ctx, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh, Rect area)
        : ctx_(ctx), sw_(sw), sh_(sh), ow_(ow), oh_(oh), area_(area) {}
    ~Nv12ScalerImpl() override { sws_freeContext(ctx_); }

    std::optional<VideoError> scale_into(const BgraView& source, const Nv12Planes& target) override {
        if (source.width != sw_ || source.height != sh_ || target.width != ow_ || target.height != oh_ || !target.y ||
            !target.uv || target.y_stride < ow_ || target.uv_stride < ow_) {
            return VideoError{static_cast<uint32_t>(AVERROR(EINVAL)), "taille d'image inattendue"};
        }
        paint_bars(target);
        uint8_t* y = target.y + size_t(area_.top) * target.y_stride + area_.left;
        uint8_t* uv = target.uv + size_t(area_.top / 2) * target.uv_stride + area_.left;
        if (!ctx_) {
            bgr0_to_nv12(source, y, uv, target.y_stride, target.uv_stride);
            return std::nullopt;
        }
        const uint8_t* src[4] = {source.pixels, nullptr, nullptr, nullptr};
        const int src_stride[4] = {static_cast<int>(source.stride), 0, 0, 0};
        uint8_t* dst[4] = {y, uv, nullptr, nullptr};
        const int dst_stride[4] = {static_cast<int>(target.y_stride), static_cast<int>(target.uv_stride), 0, 0};
        int rows = sws_scale(ctx_, src, src_stride, 0, static_cast<int>(sh_), dst, dst_stride);
        if (rows <= 0) return VideoError{static_cast<uint32_t>(rows < 0 ? rows : AVERROR(EINVAL)), "mise à l'échelle refusée"};
        return std::nullopt;
    }

private:
    // Black (Y 16, U and V 128) everywhere outside the picture's area.
    void paint_bars(const Nv12Planes& f) const {
        for (uint32_t row = 0; row < oh_; ++row) {
            uint8_t* y = f.y + size_t(row) * f.y_stride;
            if (row < area_.top || row >= area_.bottom) {
                std::memset(y, 16, ow_);
            } else {
                std::memset(y, 16, area_.left);
                std::memset(y + area_.right, 16, ow_ - area_.right);
            }
        }
        for (uint32_t row = 0; row < oh_ / 2; ++row) {
            uint8_t* uv = f.uv + size_t(row) * f.uv_stride;
            if (row < area_.top / 2 || row >= area_.bottom / 2) {
                std::memset(uv, 128, ow_);
            } else {
                std::memset(uv, 128, area_.left);
                std::memset(uv + area_.right, 128, ow_ - area_.right);
            }
        }
    }

    SwsContext* ctx_;  // none: the direct pass
    uint32_t sw_, sh_, ow_, oh_;
    Rect area_;  // the destination rectangle on even lines and columns
};

}  // namespace

VideoResult<std::unique_ptr<Nv12Scaler>> create_nv12_scaler(uint32_t source_width, uint32_t source_height,
                                                            uint32_t out_width, uint32_t out_height,
                                                            const Rect& destination) {
    const VideoError invalid{static_cast<uint32_t>(AVERROR(EINVAL)), "taille d'image non prise en charge"};
    if (source_width == 0 || source_height == 0 || out_width < 2 || out_height < 2 || (out_width | out_height) & 1 ||
        destination.right > out_width || destination.bottom > out_height || destination.left >= destination.right ||
        destination.top >= destination.bottom) {
        return invalid;
    }
    // NV12 shares one chroma sample among 2 × 2 pixels: the area starts and
    // ends on even columns and lines.
    Rect area;
    area.left = destination.left & ~1u;
    area.top = destination.top & ~1u;
    area.right = std::min((destination.right + 1) & ~1u, out_width);
    area.bottom = std::min((destination.bottom + 1) & ~1u, out_height);

    if (source_width == area.right - area.left && source_height == area.bottom - area.top) {
        return std::unique_ptr<Nv12Scaler>(
            std::make_unique<Nv12ScalerImpl>(nullptr, source_width, source_height, out_width, out_height, area));
    }
    route_av_log();
    SwsContext* ctx = sws_getContext(static_cast<int>(source_width), static_cast<int>(source_height), AV_PIX_FMT_BGR0,
                                     static_cast<int>(area.right - area.left), static_cast<int>(area.bottom - area.top),
                                     AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return invalid;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
        sws_freeContext(ctx);
        return VideoError{static_cast<uint32_t>(AVERROR(ENOTSUP)), "conversion BT.709 non prise en charge"};
    }
    return std::unique_ptr<Nv12Scaler>(
        std::make_unique<Nv12ScalerImpl>(ctx, source_width, source_height, out_width, out_height, area));
}

}  // namespace tarvo::platform
