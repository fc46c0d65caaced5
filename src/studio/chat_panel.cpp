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

std::optional<Badge> badge_of(ChatSource source) {
    switch (source) {
        case ChatSource::Tarvo: return Badge{"Tarvo", {0.62f, 0.48f, 1.0f}};
        case ChatSource::YouTube: return Badge{"YT", {1.0f, 0.36f, 0.34f}};
        case ChatSource::Instagram: return Badge{"IG", {0.96f, 0.4f, 0.66f}};
        default: return std::nullopt;
    }
}

uint16_t channel16(float c) { return static_cast<uint16_t>(std::clamp(c, 0.0f, 1.0f) * 65535.0f + 0.5f); }

void add_colour(PangoAttrList* list, Rgb c, std::size_t start, std::size_t end) {
    PangoAttribute* a = pango_attr_foreground_new(channel16(c.r), channel16(c.g), channel16(c.b));
    a->start_index = static_cast<guint>(start);
    a->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, a);
}

void add_weight(PangoAttrList* list, PangoWeight weight, std::size_t start, std::size_t end) {
    PangoAttribute* a = pango_attr_weight_new(weight);
    a->start_index = static_cast<guint>(start);
    a->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, a);
}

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
    std::vector<std::pair<PangoLayout*, float>> taken;
    std::set<MessageLayoutKey> kept;
    float total = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const ChatMessage& line = *it;
        if (hide_old && age_seconds(now - line.received) > 90.0f) break;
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
                text += "  " + line.text;
            }
            LayoutPtr layout(pango_layout_new(pango.get()));
            pango_layout_set_font_description(layout.get(), text_format(theme, FontKind::TitleRegular, size));
            pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
            pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
            pango_layout_set_width(layout.get(), static_cast<int>(std::max(tw, 1.0f) * PANGO_SCALE));
            pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
            pango_layout_set_height(layout.get(), -2);  // two rows, the second cut with "…"
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
            PangoAttrList* attrs = pango_attr_list_new();
            if (badge) {
                add_weight(attrs, PANGO_WEIGHT_BOLD, 0, badge_end);
                PangoAttribute* small = pango_attr_size_new_absolute(static_cast<int>(0.78f * size * PANGO_SCALE));
                small->start_index = 0;
                small->end_index = static_cast<guint>(badge_end);
                pango_attr_list_insert(attrs, small);
                add_colour(attrs, badge->colour, 0, badge_end);
            }
            if (line.system) {
                add_weight(attrs, PANGO_WEIGHT_NORMAL, 0, text.size());
                add_colour(attrs, theme.accent, 0, text.size());
            } else {
                add_weight(attrs, PANGO_WEIGHT_BOLD, name_start, name_end);
                add_colour(attrs, {line.color[0], line.color[1], line.color[2]}, name_start, name_end);
                if (line.mention) add_colour(attrs, theme.accent, name_end, text.size());
            }
            pango_layout_set_attributes(layout.get(), attrs);
            pango_attr_list_unref(attrs);
            PangoRectangle logical;
            pango_layout_get_extents(layout.get(), nullptr, &logical);
            const float metric = static_cast<float>(logical.height) / PANGO_SCALE;
            const float limit = 2 * 1.34f * size;
            const float h = std::isnan(metric) ? limit : std::min(metric, limit);
            found = message_layouts.insert_or_assign(key, MessageLayout{std::move(layout), h}).first;
        }
        const float h = found->second.height;
        if (!taken.empty() && total + h + gap > room) break;
        taken.emplace_back(found->second.layout.get(), h);
        kept.insert(key);
        total += h + gap;
    }
    // The cache keeps what this call draws and nothing else.
    std::erase_if(message_layouts, [&](const auto& entry) { return !kept.count(entry.first); });

    float ph;
    if (!taken.empty()) {
        ph = (!hide_old && header && n >= 11) ? height : total - gap + 2 * pad + hh;
    } else {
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
    float y = bottom - pad;
    for (const auto& [layout, h] : taken) {
        y -= h;
        cairo_set_source_rgb(cr.get(), theme.text.r, theme.text.g, theme.text.b);
        show_layout(layout, cl, y);
        y -= gap;
    }
    if (taken.empty()) {
        draw_text(theme, FontKind::TitleRegular, size, "Les messages du chat s'affichent ici.", cl, top + hh + pad, tw, 0,
                  theme.secondary);
    }
    if (auto st = status(); !st) return st.error();
    return top;
}

}  // namespace tarvo
