/*
 * Draws the live scene's widgets onto the renderer's canvas each frame. draw_scene chooses between
 * the full-screen card for soon and pause and the game or desk layout. In the game and desk layout
 * the webcam box's top edge places the chat panel, then the alert card goes over everything, and
 * the kill feed too in game. Margins and card positions scale with u, widget dimensions with s.
 * Text goes through text_layout's cached layouts, and each step returns the first error that
 * status() or a widget reports.
 */
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8_text.h"
#include "studio/scene_draw.h"

namespace tarvo {

namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The fade of a widget shown for `life` seconds: in over 0.35 s, out over the last 0.5 s.
float fade_alpha(float age, float life) {
    // Example with life 7: at age 0.1, in is 0.29; at age 6.8, out is 0.4. In mid-life both exceed
    // 1 and clamp to 1.
    const float in = age / 0.35f;
    const float out = (life - age) * 2.0f;
    // std::min returns its first argument when that argument is NaN, so a NaN `in` is bypassed and
    // only `out` is clamped.
    if (std::isnan(in)) return clamp01(out);
    return clamp01(std::min(in, out));
}

}  // namespace

std::string upper_text(const std::string& text) {
    // The text is made valid UTF-8 before g_utf8_strup sees it. The result is newly allocated, so
    // it is copied and then freed with g_free. The full mapping can change the length; for
    // example, ß becomes SS.
    const std::string valid = valid_utf8(text);
    gchar* up = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
    std::string out(up);
    g_free(up);
    return out;
}

DrawResult SceneRenderer::draw_scene(const Theme& theme, uint32_t width, uint32_t height, float u, float s) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // A margin of 24 u from every frame edge.
    const float m = 24 * u;
    // The soon and pause cards take the whole frame, with no webcam box and no kill feed.
    if (scene.scene == "soon" || scene.scene == "pause") return draw_card(theme, W, H, u);

    const bool desk = scene.scene == "desk";
    // Desk puts a 540 × 304 s box in the bottom-right corner, game a 380 × 214 s box in the
    // bottom-left, both inset by m.
    Rect box = desk ? Rect{W - m - 540 * s, H - m - 304 * s, W - m, H - m} : Rect{m, H - m - 214 * s, m + 380 * s, H - m};
    auto webcam_box = draw_webcam_box(theme, box, s);
    if (!webcam_box) return webcam_box.error();
    // Checked after each widget, so a canvas error stops the drawing before the next widget.
    if (auto st = status(); !st) return st;
    if (scene.chat) {
        platform::Result<float> panel =
            desk ? draw_chat_panel(theme, m, H - m, 460 * s, 0.6f * H, 22 * s, 9, false, true, s)
                 : draw_chat_panel(theme, m, webcam_box->first ? webcam_box->second - 12 * u : H - m, 400 * s, 0.42f * H,
                                   21 * s, 5, true, false, s);
        if (!panel) return panel.error();
        if (auto st = status(); !st) return st;
    }
    if (scene.alerts) {
        if (auto drawn = draw_alert_card(theme, W, u, s); !drawn) return drawn;
    }
    // The kill feed is never drawn in desk.
    if (!desk && scene.feed) {
        if (auto drawn = draw_kill_feed(theme, W, m, s); !drawn) return drawn;
    }
    return status();
}

platform::Result<std::pair<bool, float>> SceneRenderer::draw_webcam_box(const Theme& theme, Rect r, float s) {
    // With no webcam set, the result says nothing was drawn, and the caller then ignores the
    // returned edge.
    if (!scene.cam_on || scene.cam.empty()) return std::pair<bool, float>{false, r.top};
    // The border is at least 2 px. Example: with s = 0.5, 3 s is 1.5, so 2 is used.
    const float b = std::max(3 * s, 2.0f);
    const float radius = theme.radius * s;
    if (theme.game_look) {
        fill_rounded({r.left - b, r.top - b, r.right + b, r.bottom + b}, radius + b, theme.accent);
    } else {
        fill_rounded({r.left - b, r.top - b, r.right + b, r.bottom + b}, radius + b, {1, 1, 1}, 0.16f);
    }
    const float w = r.right - r.left, h = r.bottom - r.top;
    if (webcam_bitmap) {
        const double bw = webcam_width, bh = webcam_height;
        // Cover fit: the larger ratio fills the box and crops the other axis. Example: a 380 × 214
        // box and a 640 × 480 picture give k = max(0.594, 0.446) = 0.594. The picture is then 380
        // × 285, and 35.5 px spill above and below.
        const double k = std::max(w / bw, h / bh);
        // The picture's place in the box: cover fit, centred, mirrored and
        // flipped as asked.
        canvas->fill_rounded_image(r, radius, *webcam_bitmap, scene.cam_mirror ? -k : k, scene.cam_flip ? -k : k,
                                   r.left - (k * bw - w) / 2 + (scene.cam_mirror ? k * bw : 0),
                                   r.top - (k * bh - h) / 2 + (scene.cam_flip ? k * bh : 0));
    } else {
        fill_rounded(r, radius, {0, 0, 0}, 0.85f);
        // Until a bitmap arrives, the placeholder says unavailable once the share's ended flag is
        // set, and loading otherwise.
        const bool failed = webcam && webcam->ended->load();
        CachedLayout* l = text_layout(theme, FontKind::TitleRegular, 16 * s, failed ? "Webcam indisponible" : "Webcam…", w);
        show_layout(*l->layout, (r.left + r.right) / 2 - l->width / 2, (r.top + r.bottom) / 2 - 11 * s, theme.secondary);
    }
    const ChannelInfo channel = src.channel();
    if (!channel.name.empty()) {
        const std::string name = upper_text(channel.name);
        CachedLayout* l = text_layout(theme, FontKind::Body, 19 * s, name, w - 20 * s);
        const float nw = l->width;
        // Plate width: 10 s of padding on each side of the name, plus 14 s for the dot in the
        // sober look.
        const float pw = 20 * s + nw + (theme.game_look ? 0 : 14 * s);
        if (theme.game_look) {
            fill({r.left, r.bottom - 30 * s, r.left + pw, r.bottom}, theme.accent);
            show_layout(*l->layout, r.left + 10 * s, r.bottom - 30 * s + (30 * s - 1.2f * 19 * s) / 2, theme.accent_dark);
        } else {
            fill_rounded({r.left + 8 * s, r.bottom - 38 * s, r.left + 8 * s + pw, r.bottom - 8 * s}, 6 * s,
                         {theme.panel.r, theme.panel.g, theme.panel.b}, 0.9f);
            const float t = r.bottom - 38 * s + 11.5f * s;
            fill_rounded({r.left + 18 * s, t, r.left + 25 * s, t + 7 * s}, 3.5f * s, theme.accent);
            show_layout(*l->layout, r.left + 32 * s, r.bottom - 38 * s + (30 * s - 1.3f * 19 * s) / 2, theme.text);
        }
    }
    // Gives the outer top edge, border included, so the chat panel above clears the frame.
    return std::pair<bool, float>{true, r.top - b};
}

DrawResult SceneRenderer::draw_alert_card(const Theme& theme, float W, float u, float s) {
    auto alert = src.alert();
    if (!alert) return true;
    // 7 s is also the value of LiveOverlay's kAlertSeconds, so the fade-out ends as the alert
    // leaves.
    const float alpha = fade_alpha(alert->age, 7.0f);
    // A fully faded alert is not drawn at all.
    if (alpha <= 0) return true;
    CachedLayout* title = text_layout(theme, FontKind::Body, 25 * s, alert->title, 0.4f * W);
    CachedLayout* text = text_layout(theme, FontKind::TitleBold, 25 * s, alert->text, 0.3f * W);
    const float tw = title->width, xw = text->width;
    // Card width: two 16 s paddings, the 54 s star block, the title, a 14 s gap and the text.
    const float cw = 16 * s + 16 * s + 54 * s + tw + 14 * s + xw;
    const float x = (W - cw) / 2;
    // The card slides 16 u as it fades. Example: at alpha 0.5 it sits 8 u above its resting top of
    // 40 u.
    const float y = 40 * u - (1 - alpha) * 16 * u;
    draw_panel(theme, {x, y, x + cw, y + 60 * s}, s, 0.96f * alpha);
    if (theme.game_look) fill({x, y, x + 54 * s, y + 60 * s}, theme.accent, alpha);
    else fill_rounded({x + 9 * s, y + 9 * s, x + 45 * s, y + 51 * s}, 8 * s, theme.accent, alpha);
    CachedLayout* star = text_layout(theme, FontKind::TitleBold, 24 * s, "★", 54 * s);
    show_layout(*star->layout, x + 27 * s - star->width / 2, y + (60 * s - 1.33f * 24 * s) / 2, theme.accent_dark, alpha);
    const float ty = y + (60 * s - 1.22f * 25 * s) / 2;
    show_layout(*title->layout, x + 70 * s, ty, theme.accent, alpha);
    show_layout(*text->layout, x + 70 * s + tw + 14 * s, ty, theme.text, alpha);
    return status();
}

DrawResult SceneRenderer::draw_kill_feed(const Theme& theme, float W, float m, float s) {
    const std::vector<FeedLine> lines = src.feed();
    if (lines.empty()) return true;
    const ChannelInfo channel = src.channel();
    // The killer column shows the channel's upper-cased name, or MOI when the channel has no name.
    const std::string killer = channel.name.empty() ? "MOI" : upper_text(channel.name);
    float y = m;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it, y += 52 * s) {
        // 8 s is also the value of kFeedLifetime, so a line finishes fading as the overlay drops
        // it.
        const float alpha = fade_alpha(it->age, 8.0f);
        CachedLayout* k = text_layout(theme, FontKind::TitleBold, 22 * s, killer, 260 * s);
        CachedLayout* wpn = text_layout(theme, FontKind::TitleRegular, 17 * s, upper_text(it->weapon), 200 * s);
        CachedLayout* v = text_layout(theme, FontKind::TitleBold, 22 * s, it->victim, 260 * s);
        const float stripe = theme.game_look ? 4 * s : 0;
        const float rw = 14 * s + k->width + 12 * s + wpn->width + 12 * s + v->width + 14 * s + stripe;
        // Right-aligned at the margin, so each panel grows leftward with its texts.
        const float left = W - m - rw;
        draw_panel(theme, {left, y, W - m, y + 46 * s}, s, alpha);
        // In the game look the text starts after the 4 s stripe.
        const float kx = left + 14 * s + stripe, ky = y + (46 * s - 1.22f * 22 * s) / 2;
        show_layout(*k->layout, kx, ky, theme.accent, alpha);
        const float wx = kx + k->width + 12 * s;
        show_layout(*wpn->layout, wx, y + (46 * s - 1.22f * 17 * s) / 2, theme.secondary, alpha);
        show_layout(*v->layout, wx + wpn->width + 12 * s, ky, theme.text, alpha);
    }
    return status();
}

DrawResult SceneRenderer::draw_card(const Theme& theme, float W, float H, float u) {
    const bool soon = scene.scene == "soon";
    // 1. Background gradient.
    canvas->fill_gradient({0, 0, W, H}, 0, H, {theme.gradient_top.r, theme.gradient_top.g, theme.gradient_top.b},
                          {theme.gradient_bottom.r, theme.gradient_bottom.g, theme.gradient_bottom.b});

    // 2. Hazard stripes (game look) or an accent line (sober look).
    if (theme.game_look) {
        // The tile is built on the first game-look card and then reused, keeping the accent of the
        // theme in use at that time.
        if (!stripe) {
            auto tile = platform::make_opaque_image(32, 32);
            if (!tile) return tile.error();
            auto comp = [](float c) { return static_cast<uint32_t>(std::clamp(c * 255.0f, 0.0f, 255.0f)); };
            // Packs the accent as 0xRRGGBB, each component scaled to 0..255 and clamped.
            const uint32_t accent = (comp(theme.accent.r) << 16) | (comp(theme.accent.g) << 8) | comp(theme.accent.b);
            const uint32_t dark = (14u << 16) | (12u << 8) | 10u;
            uint32_t pixels[32 * 32];
            // Diagonal bands: a pixel whose (x + y) mod 32 is below 16 takes the accent, the rest
            // take the fixed dark colour. Because the pattern repeats every 32, neighbouring tiles
            // continue the stripes.
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) pixels[y * 32 + x] = 0xFF000000u | ((x + y) % 32 < 16 ? accent : dark);
            tile.value()->write_rows(reinterpret_cast<const uint8_t*>(pixels), 32 * 4);
            stripe = std::move(tile.value());
        }
        // Stripes go in a 14 u band at the top and another at the bottom.
        for (Rect band : {Rect{0, 0, W, 14 * u}, Rect{0, H - 14 * u, W, H}}) canvas->paint_tiled(*stripe, band, u, 0.9);
    } else {
        fill({0, 0, W, 4 * u}, theme.accent);
    }

    // 3. Channel and content width.
    const ChannelInfo channel = src.channel();
    // Content width: 120 u margins on both sides, minus the 540 u chat column and an 80 u gap when
    // chat is on. Example: with W 1920 and u 1, 1920 − 240 − 620 = 1060.
    const float cw = W - 240 * u - (scene.chat ? 620 * u : 0);

    // 4. Header.
    fill({120 * u, 158 * u, 154 * u, 162 * u}, theme.accent);
    const std::string tail = soon ? "LIVE DANS UN INSTANT" : "PAUSE";
    const std::string header = channel.name.empty() ? tail : upper_text(channel.name) + " · " + tail;
    draw_text(theme, FontKind::Body, 26 * u, header, 168 * u, 142 * u, cw, 0, theme.accent);

    // 5. Title: up to four wrapped lines on a uniform line pitch.
    std::string title = upper_text(std::string(trim_unicode_space(scene.title)));
    // A blank title, or one made only of spaces, falls back to a default line for each card kind.
    if (title.empty()) title = soon ? "LE STREAM VA COMMENCER" : "JE REVIENS VITE";
    const float size = 112 * u;
    const float title_width = std::min(1000 * u, cw);
    // The key carries wrapped = true, so this layout never shares a cache entry with one-line
    // text. Storing size × 4 keeps quarter-point sizes distinct.
    LayoutKey key{title, key_u32(size * 4), key_u32(title_width), FontKind::Body, theme.sober, true};
    auto found = layouts.find(key);
    if (found == layouts.end()) {
        platform::TextBlock block;
        block.text = title;
        block.font = text_font(theme, FontKind::Body, size);
        block.width = title_width;
        block.max_lines = 4;
        LayoutPtr layout = canvas->layout_text(block);
        // The block's height uses the same 0.98 × size line pitch as the draw loop below.
        const float h = static_cast<float>(layout->line_count()) * 0.98f * size;
        found = layouts.emplace(std::move(key), CachedLayout{std::move(layout), 0, h, frame_counter}).first;
    }
    // The entry is stamped with this frame whether it was just built or found, like text_layout's
    // entries.
    found->second.last_frame = frame_counter;
    {
        const platform::TextLayout& layout = *found->second.layout;
        const platform::CanvasColour colour{theme.text.r, theme.text.g, theme.text.b};
        const int count = layout.line_count();
        for (int i = 0; i < count; ++i) canvas->draw_text_line(layout, i, 120 * u, 200 * u + 0.8f * size + i * 0.98f * size, colour);
    }
    // The next row starts 24 u below the title block. Example: 2 lines at size 112 u give 200 +
    // 219.52 + 24 = 443.52 u.
    const float y = 200 * u + found->second.height + 24 * u;

    // 6. Countdown or pause sentence.
    if (soon) {
        // Seconds left until soon_until, measured by the sources' UNIX clock.
        const int64_t left = scene.soon_until - src.unix_now();
        if (left > 0) {
            char buf[48];
            // Minutes and seconds, with minutes unbounded. Example: 3725 s prints 62:05.
            std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(left / 60), static_cast<long long>(left % 60));
            draw_text(theme, FontKind::Body, 140 * u, buf, 114 * u, y, cw, 0, theme.accent);
        } else {
            // Also shown when no countdown is set, since a soon_until of 0 leaves left at or below
            // 0.
            draw_text(theme, FontKind::Body, 64 * u, "ÇA ARRIVE !", 120 * u, y + 30 * u, cw, 0, theme.accent);
        }
    } else {
        draw_text(theme, FontKind::TitleRegular, 34 * u, "Reste dans le chat, ça repart dans un instant.", 120 * u, y, cw,
                  0, theme.secondary);
    }

    // 7. Upcoming streams.
    const std::size_t n = channel.upcoming.size();
    if (n >= 1) {
        // The list is anchored to the bottom: the label sits 150 u plus 52 u per stream above the
        // frame's bottom. Example: 3 streams with H 1080 and u 1 put it at 1080 − 150 − 156 = 774.
        const float label_y = H - 150 * u - 52 * u * static_cast<float>(n);
        draw_text(theme, FontKind::Body, 24 * u, "PROCHAINS STREAMS", 120 * u, label_y, cw, 0, theme.secondary);
        float wd = 0;
        std::vector<std::string> days;
        for (const auto& up : channel.upcoming) {
            days.push_back(upper_text(up.when));
            // wd ends as the widest day label, so every game name starts in the same column.
            wd = std::max(wd, text_layout(theme, FontKind::Body, 30 * u, days.back(), 300 * u)->width);
        }
        float row = label_y + 44 * u;
        for (std::size_t i = 0; i < n; ++i, row += 52 * u) {
            fill({120 * u, row + 6 * u, 124 * u, row + 36 * u}, theme.accent);
            draw_text(theme, FontKind::Body, 30 * u, days[i], 138 * u, row, 300 * u, 0, theme.accent);
            draw_text(theme, FontKind::TitleRegular, 30 * u, channel.upcoming[i].game, 164 * u + wd, row, cw - wd - 60 * u,
                      0, theme.text);
        }
    }
    if (auto st = status(); !st) return st;

    // 8. Chat column.
    if (scene.chat) {
        // A right-hand column 540 u wide, with 14 lines and a header, its bottom 130 u above the
        // frame's bottom.
        auto panel = draw_chat_panel(theme, W - 120 * u - 540 * u, H - 130 * u, 540 * u, H - 280 * u, 24 * u, 14, false,
                                     true, u);
        if (!panel) return panel.error();
    }

    // 9. Footer.
    if (!channel.name.empty()) {
        // The channel address is the fixed domain, a slash and the lower-cased name, drawn centred
        // (anchor 0.5) 70 u above the bottom.
        const std::string address = std::string(kChannelDomain) + "/" + lower_utf8(channel.name);
        draw_text(theme, FontKind::TitleBold, 24 * u, address, 0.5f * W, H - 70 * u, W, 0.5f, theme.secondary);
    }

    // 10. Alert card.
    if (scene.alerts) {
        // u is passed as both scales, so the alert card's size follows the card layout.
        if (auto drawn = draw_alert_card(theme, W, u, u); !drawn) return drawn;
    }
    return status();
}

}  // namespace tarvo
