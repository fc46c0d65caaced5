// libswscale backend of the NV12 scaler.
#include "platform/nv12_scaler.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_log_route.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Each of the U and V rows sums to zero (-6596 - 22189 + 28785 = 0), so any gray block yields only
// the bias: 128 after the 18-bit shift.
constexpr int kUr = -6596, kUg = -22189, kUb = 28785;
constexpr int kVr = 28785, kVg = -26145, kVb = -2640;

#if defined(__SSE2__)
// Four sums of pairs of 32-bit lanes: madd results of two 4-pixel groups → one value per pixel.
inline __m128i pixel_sums(__m128i m_lo, __m128i m_hi) {
    // The two products of each pixel sit in adjacent 32-bit lanes. Adding the copy shifted down 32
    // bits leaves each pixel's total in lanes 0 and 2.
    const __m128i s_lo = _mm_add_epi32(m_lo, _mm_srli_epi64(m_lo, 32));  // lanes 0, 2
    const __m128i s_hi = _mm_add_epi32(m_hi, _mm_srli_epi64(m_hi, 32));
    // Shuffle (3, 3, 2, 0) moves lanes 0 and 2 into the low half, and the two low halves are
    // joined, giving pixels 0–3 in order.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(s_lo, _MM_SHUFFLE(3, 3, 2, 0)), _mm_shuffle_epi32(s_hi, _MM_SHUFFLE(3, 3, 2, 0)));
}
// Luma of four BGRA pixels, as four 32-bit values.
inline __m128i luma4(__m128i px, __m128i coef, __m128i bias, __m128i zero) {
    // Bytes are widened to 16 bits so madd can form B·wb + G·wg and R·wr + A·0 in 32-bit lanes.
    const __m128i m_lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);
    const __m128i m_hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
    return _mm_srai_epi32(_mm_add_epi32(pixel_sums(m_lo, m_hi), bias), 15);
}
// The sums of two 2 x 2 blocks (B G R A as 16-bit lanes, two blocks) from 4 pixels of two rows.
inline __m128i block_sums(__m128i top, __m128i bottom, __m128i zero) {
    // Adds the top and bottom rows channel by channel: lanes 0–3 hold pixel 0's column sums and
    // lanes 4–7 pixel 1's, each at most 510.
    const __m128i v_lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i v_hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    // An 8-byte shift lines pixel 1 up under pixel 0, so the low four lanes become the 2 × 2 block
    // sum (at most 1020). The high lanes are dropped by the unpack.
    const __m128i b0 = _mm_add_epi16(v_lo, _mm_srli_si128(v_lo, 8));
    const __m128i b1 = _mm_add_epi16(v_hi, _mm_srli_si128(v_hi, 8));
    return _mm_unpacklo_epi64(b0, b1);
}
#endif

// A picture of exactly the area's size needs no scaling: a direct pass,
// several times faster than the general scaler. Eight pixels at a time with
// SSE2 (the same integer arithmetic, so the same bytes), the rest one by one.
void bgr0_to_nv12(const BgraView& src, uint8_t* y, uint8_t* uv, uint32_t stride, uint32_t uv_stride) {
    const uint32_t w = src.width;
#if defined(__SSE2__)
    // The widest multiple of eight: for a width of 20, 16 columns take the SSE2 path and 4 the
    // scalar loops.
    const uint32_t wide = w & ~7u;
    const __m128i zero = _mm_setzero_si128();
    // Halved luma weights (all three are even): the same result at 15 bits.
    const __m128i ycoef = _mm_setr_epi16(kYb / 2, kYg / 2, kYr / 2, 0, kYb / 2, kYg / 2, kYr / 2, 0);
    // 16 is limited-range black, plus half a unit at 15 bits so the shift rounds to nearest.
    const __m128i ybias = _mm_set1_epi32((16 << 15) + (1 << 14));
    const __m128i ucoef = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m128i vcoef = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    // 128 centers chroma, plus half a unit at 18 bits for rounding. The zero A weights keep alpha
    // out.
    const __m128i cbias = _mm_set1_epi32((128 << 18) + (1 << 17));
#else
    const uint32_t wide = 0;
#endif
    // Two rows per pass, since one chroma row covers two luma rows. Sizes here are always even:
    // the area is even-aligned and the source equals it.
    for (uint32_t row = 0; row + 1 < src.height; row += 2) {
        const uint8_t* s0 = src.pixels + size_t(row) * src.stride;
        const uint8_t* s1 = s0 + src.stride;
        uint8_t* y0 = y + size_t(row) * stride;
        uint8_t* y1 = y0 + stride;
        // U and V interleave, so byte x holds the U of columns x and x+1 and byte x+1 their V.
        uint8_t* c = uv + size_t(row / 2) * uv_stride;
#if defined(__SSE2__)
        for (uint32_t x = 0; x < wide; x += 8) {
            // a holds pixels x..x+3 and b holds x+4..x+7, for the top (0) and bottom (1) rows.
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x + 16));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x + 16));
            // Eight lumas are narrowed to 16 bits and then to bytes, clamped to 0–255.
            const __m128i l0 = _mm_packs_epi32(luma4(a0, ycoef, ybias, zero), luma4(b0, ycoef, ybias, zero));
            const __m128i l1 = _mm_packs_epi32(luma4(a1, ycoef, ybias, zero), luma4(b1, ycoef, ybias, zero));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(l0, l0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(l1, l1));
            // k01 covers the blocks at columns x..x+3 and k23 those at x+4..x+7, giving four
            // chroma samples per pass.
            const __m128i k01 = block_sums(a0, a1, zero), k23 = block_sums(b0, b1, zero);
            const __m128i u = _mm_srai_epi32(
                _mm_add_epi32(pixel_sums(_mm_madd_epi16(k01, ucoef), _mm_madd_epi16(k23, ucoef)), cbias), 18);
            const __m128i v = _mm_srai_epi32(
                _mm_add_epi32(pixel_sums(_mm_madd_epi16(k01, vcoef), _mm_madd_epi16(k23, vcoef)), cbias), 18);
            // Interleaves U0 V0 U1 V1 … in NV12 byte order, then narrows with saturation to eight
            // bytes.
            const __m128i uv16 = _mm_packs_epi32(_mm_unpacklo_epi32(u, v), _mm_unpackhi_epi32(u, v));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(c + x), _mm_packus_epi16(uv16, uv16));
        }
#endif
        for (uint32_t x = wide; x < w; ++x) {
            // Worked number: white gives (56284 × 255 + 1048576 + 32768) >> 16 = 235 and black
            // gives 16, the limited-range ends.
            y0[x] = uint8_t((kYr * s0[4 * x + 2] + kYg * s0[4 * x + 1] + kYb * s0[4 * x] + (16 << 16) + (1 << 15)) >> 16);
            y1[x] = uint8_t((kYr * s1[4 * x + 2] + kYg * s1[4 * x + 1] + kYb * s1[4 * x] + (16 << 16) + (1 << 15)) >> 16);
        }
        for (uint32_t x = wide; x + 1 < w; x += 2) {
            // Sums over the 2 × 2 block. The division by 4 is folded into the 18-bit shift.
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
    Nv12ScalerImpl(SwsContextPtr ctx, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh, Rect area)
        : ctx_(std::move(ctx)), sw_(sw), sh_(sh), ow_(ow), oh_(oh), area_(area) {}

    Result<void> scale_into(const BgraView& source, const Nv12Planes& target) override {
        // Sizes must equal those fixed at creation. A UV row holds ow_ bytes (a U and V pair per
        // two columns), so both strides need at least ow_.
        if (source.width != sw_ || source.height != sh_ || target.width != ow_ || target.height != oh_ || !target.y ||
            !target.uv || target.y_stride < ow_ || target.uv_stride < ow_) {
            return PlatformError{static_cast<uint32_t>(AVERROR(EINVAL)), "taille d'image inattendue"};
        }
        // The bars never overlap the area, so painting them first and then writing the picture in
        // place leaves each byte written once.
        paint_bars(target);
        uint8_t* y = target.y + size_t(area_.top) * target.y_stride + area_.left;
        // UV row top/2. The byte column stays left, since each UV pair spans two columns: with
        // left 4 and top 2, luma starts at row 2 byte 4 and UV at row 1 byte 4.
        uint8_t* uv = target.uv + size_t(area_.top / 2) * target.uv_stride + area_.left;
        // No context means the source already has the area's size.
        if (!ctx_) {
            bgr0_to_nv12(source, y, uv, target.y_stride, target.uv_stride);
            return {};
        }
        const uint8_t* src[4] = {source.pixels, nullptr, nullptr, nullptr};
        const int src_stride[4] = {static_cast<int>(source.stride), 0, 0, 0};
        uint8_t* dst[4] = {y, uv, nullptr, nullptr};
        const int dst_stride[4] = {static_cast<int>(target.y_stride), static_cast<int>(target.uv_stride), 0, 0};
        // Converts the whole source as one slice into the area. The return value is the number of
        // output rows written.
        int rows = sws_scale(ctx_.get(), src, src_stride, 0, static_cast<int>(sh_), dst, dst_stride);
        // A negative return is the library's own error code; zero rows is reported as EINVAL.
        if (rows <= 0) return PlatformError{static_cast<uint32_t>(rows < 0 ? rows : AVERROR(EINVAL)), "mise à l'échelle refusée"};
        return {};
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
        // Chroma has half the rows. Area top and bottom are even, so halving them bounds the
        // picture's UV rows exactly.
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

    SwsContextPtr ctx_;  // none: the direct pass
    // Source and output sizes fixed at creation; scale_into rejects any others.
    uint32_t sw_, sh_, ow_, oh_;
    Rect area_;  // the destination rectangle on even lines and columns
};

}  // namespace

Result<std::unique_ptr<Nv12Scaler>> create_nv12_scaler(uint32_t source_width, uint32_t source_height,
                                                            uint32_t out_width, uint32_t out_height,
                                                            const Rect& destination) {
    const PlatformError invalid{static_cast<uint32_t>(AVERROR(EINVAL)), "taille d'image non prise en charge"};
    // The output needs even sides of at least 2. (out_width | out_height) & 1 is nonzero when
    // either side is odd. The destination must be non-empty and lie inside the output.
    if (source_width == 0 || source_height == 0 || out_width < 2 || out_height < 2 || (out_width | out_height) & 1 ||
        destination.right > out_width || destination.bottom > out_height || destination.left >= destination.right ||
        destination.top >= destination.bottom) {
        return invalid;
    }
    // NV12 shares one chroma sample among 2 × 2 pixels: the area starts and
    // ends on even columns and lines.
    Rect area;
    // Example: destination 3,1 to 11,7 in a 16 × 8 output gives area 2,0 to 12,8, a 10 × 8
    // picture. The area widens outward and is clamped to the even output size.
    area.left = destination.left & ~1u;
    area.top = destination.top & ~1u;
    area.right = std::min((destination.right + 1) & ~1u, out_width);
    area.bottom = std::min((destination.bottom + 1) & ~1u, out_height);

    // The direct pass is used only when the source already matches the area; no scaling context is
    // built.
    if (source_width == area.right - area.left && source_height == area.bottom - area.top) {
        return std::unique_ptr<Nv12Scaler>(
            std::make_unique<Nv12ScalerImpl>(nullptr, source_width, source_height, out_width, out_height, area));
    }
    // libswscale messages then go through the process-wide log callback.
    route_av_log();
    // Scales to the area's size, not the output's; the bars are painted separately.
    SwsContextPtr ctx(sws_getContext(static_cast<int>(source_width), static_cast<int>(source_height), AV_PIX_FMT_BGR0,
                                     static_cast<int>(area.right - area.left), static_cast<int>(area.bottom - area.top),
                                     AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!ctx) return invalid;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source full range (1) and destination limited range (0), both BT.709, with brightness 0 and
    // unit contrast and saturation (1 << 16 in 16.16 fixed point). This is the same range as the
    // direct pass's constants.
    if (sws_setColorspaceDetails(ctx.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
        return PlatformError{static_cast<uint32_t>(AVERROR(ENOTSUP)), "conversion BT.709 non prise en charge"};
    }
    return std::unique_ptr<Nv12Scaler>(
        std::make_unique<Nv12ScalerImpl>(std::move(ctx), source_width, source_height, out_width, out_height, area));
}

}  // namespace tarvo::platform
