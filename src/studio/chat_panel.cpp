/*
 * Draws the chat panel. It takes the newest messages that fit the height, lays each out once
 * through the canvas and caches the layout in message_layouts. It then draws the panel, an
 * optional header and the lines upward from the bottom edge.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "studio/scene_draw.h"

namespace tarvo {

namespace {

struct Badge {
    const char* word;
    Rgb colour;
};

// Only Tarvo, YouTube and Instagram messages get a tag; a message from any other source is drawn
// with the name alone.
std::optional<Badge> badge_of(ChatSource source) {
    switch (source) {
        case ChatSource::Tarvo: return Badge{"Tarvo", {0.62f, 0.48f, 1.0f}};
        case ChatSource::YouTube: return Badge{"YT", {1.0f, 0.36f, 0.34f}};
        case ChatSource::Instagram: return Badge{"IG", {0.96f, 0.4f, 0.66f}};
        default: return std::nullopt;
    }
}

// A negative elapsed time counts as zero age; the whole seconds and the remainder are converted to
// float separately.
float age_seconds(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) return 0.0f;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
}

}  // namespace

platform::Result<float> SceneRenderer::draw_chat_panel(const Theme& theme, float x, float bottom, float width,
                                                            float height, float size, std::size_t n, bool hide_old,
                                                            bool header, float sc) {
    const std::vector<ChatMessage> lines = src.chat(n);
    const float stripe = theme.game_look ? 4 * sc : 0;
    const float pad = 12 * sc;
    const float hh = header ? 42 * sc : 0;
    const float tw = width - 2 * pad - stripe;
    const float gap = 5 * sc;
    const float room = height - hh - 2 * pad;
    const auto now = src.now();

    // Walk from the newest line up while lines fit (the first always does).
    std::vector<std::pair<const platform::TextLayout*, float>> taken;
    std::set<MessageLayoutKey> kept;
    float total = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const ChatMessage& line = *it;
        // With hide_old, the walk ends at the first line over 90 s old, so older lines are never
        // shown even if room remains.
        if (hide_old && age_seconds(now - line.received) > 90.0f) break;
        // A change of text width, font size or sober look makes a new key, so the message is laid
        // out again.
        MessageLayoutKey key{line.id, key_u32(tw), key_u32(4 * size), theme.sober};
        auto found = message_layouts.find(key);
        if (found == message_layouts.end()) {
            std::string text;
            std::size_t badge_end = 0, name_start = 0, name_end = 0;
            const auto badge = line.system ? std::nullopt : badge_of(line.source);
            if (line.system) {
                text = line.text;
            } else {
                if (badge) {
                    text = std::string(badge->word) + "  ";
                    badge_end = std::strlen(badge->word);
                }
                name_start = text.size();
                text += line.name;
                name_end = text.size();
                // The text reads badge, two spaces, name, two spaces, message; the offsets
                // recorded above let the spans colour each part.
                text += "  " + line.text;
            }
            platform::TextBlock block;
            block.text = std::move(text);
            block.font = text_font(theme, FontKind::TitleRegular, size);
            block.width = tw;
            block.max_lines = 2;  // the second row cut with "…"
            const std::size_t end = block.text.size();
            const auto colour = [](Rgb c) { return platform::CanvasColour{c.r, c.g, c.b}; };
            if (badge) block.spans.push_back({0, badge_end, 700, 0.78f * size, colour(badge->colour)});
            if (line.system) {
                block.spans.push_back({0, end, 400, 0, colour(theme.accent)});
            } else {
                block.spans.push_back({name_start, name_end, 700, 0, colour({line.color[0], line.color[1], line.color[2]})});
                if (line.mention) block.spans.push_back({name_end, end, 0, 0, colour(theme.accent)});
            }
            LayoutPtr layout = canvas->layout_text(block);
            const float metric = layout->height();
            const float limit = 2 * 1.34f * size;
            // The stored height is capped at two rows of 1.34 × size (size 20 gives 53.6), and a
            // NaN metric takes that cap.
            const float h = std::isnan(metric) ? limit : std::min(metric, limit);
            found = message_layouts.insert_or_assign(key, MessageLayout{std::move(layout), h}).first;
        }
        const float h = found->second.height;
        // Each line adds its gap, so total ends one gap past the last line.
        if (!taken.empty() && total + h + gap > room) break;
        taken.emplace_back(found->second.layout.get(), h);
        kept.insert(key);
        total += h + gap;
    }
    // The cache keeps what this call draws and nothing else.
    std::erase_if(message_layouts, [&](const auto& entry) { return !kept.count(entry.first); });

    float ph;
    if (!taken.empty()) {
        // With a header, n of 11 or more and old lines kept, the panel keeps its full height;
        // otherwise it fits the content. Example: two 30-high lines, sc 1 and a header give 70 - 5
        // + 24 + 42 = 131.
        ph = (!hide_old && header && n >= 11) ? height : total - gap + 2 * pad + hh;
    } else {
        // With no messages and no header nothing is drawn, and the caller's bottom comes back
        // unchanged.
        if (!header) return bottom;
        ph = (!hide_old && n >= 11) ? height : 2 * pad + hh + 1.4f * size;
    }
    const float top = bottom - ph;
    draw_panel(theme, {x, top, x + width, bottom}, sc, 1.0f);
    const float cl = x + pad + stripe;
    if (header) {
        draw_text(theme, FontKind::Body, 21 * sc, "CHAT", cl, top + 9 * sc, tw, 0, theme.accent);
        fill({cl, top + 42 * sc, cl + tw, top + 42 * sc + std::max(sc, 1.0f)}, theme.text, 0.12f);
    }
    // taken is newest first, so the newest message sits at the bottom and older ones stack above
    // it.
    float y = bottom - pad;
    for (const auto& [layout, h] : taken) {
        y -= h;
        show_layout(*layout, cl, y, theme.text);
        y -= gap;
    }
    if (taken.empty()) {
        draw_text(theme, FontKind::TitleRegular, size, "Les messages du chat s'affichent ici.", cl, top + hh + pad, tw, 0,
                  theme.secondary);
    }
    // A failed drawing status replaces the result; otherwise the panel's upper edge is returned.
    if (auto st = status(); !st) return st.error();
    return top;
}

}  // namespace tarvo
