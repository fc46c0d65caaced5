// The pictures on the clip list's cards, served by the loopback listener:
// a frame near one second into the clip, scaled down to card size, as JPEG.
// The web view paints no frame of a <video> reliably, so the cards show
// these as images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/page_response.h"

namespace tarvo {

// The pictures' size limit: twice the largest card, so that they stay sharp
// on a screen scaled to 200 %.
inline constexpr uint32_t kClipPictureWidth = 320;
inline constexpr uint32_t kClipPictureHeight = 180;

// The card picture route: 403 "interdit" unless allowed_clip_path admits the
// file; 404 "pas d'image" when no picture can be decoded from it; else 200
// with the JPEG. Pictures are kept in memory by path, size and change time,
// so a clip that was replaced or trimmed gets a new one; the decoding runs
// on the caller's thread, one clip at a time.
PageResponse serve_clip_picture(std::optional<std::string_view> file);

// How many pictures were decoded since start (the rest came from memory).
uint64_t clip_pictures_decoded();

}  // namespace tarvo
