#include "app/setting_change.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/autostart.h"
#include "core/config.h"
#include "core/log.h"
#include "host/app_context.h"
#include "host/hotkey.h"
#include "bus/notify.h"

namespace tarvo {

using json = nlohmann::json;

namespace {

constexpr uint32_t kMinClipSeconds = 10;
constexpr uint32_t kMaxClipSeconds = 300;
constexpr uint32_t kMaxStreamDelay = 300;

// An integer of zero or more that fits an unsigned 32-bit number.
std::optional<uint32_t> count_of(const json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(n);
    }
    return std::nullopt;
}

// A string value that is one of the choices.
template <size_t N>
std::optional<std::string> choice_of(const json& value, const std::array<std::string_view, N>& choices) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (std::find(choices.begin(), choices.end(), text) == choices.end()) return std::nullopt;
    return text;
}

void check_item(AppContext& ctx, std::string_view key, bool on) {
    if (ctx.tray) ctx.tray->set_setting_checked(key, on);
}

// Gives the registered key back and registers the named one; on refusal the
// previous key is registered again, so a clip key keeps working.
void change_hotkey(AppContext& ctx, Config& config, const std::string& name) {
    if (std::find(kHotkeyNames.begin(), kHotkeyNames.end(), name) == kHotkeyNames.end()) {
        notify(hotkey_taken_text(name));
        return;
    }
    const platform::FunctionKey previous = ctx.hotkey;
    if (ctx.hotkeys && ctx.hotkey_id) (void)ctx.hotkeys->unregister(*ctx.hotkey_id);
    ctx.hotkey_id.reset();
    const platform::FunctionKey wanted = hotkey_code(name);
    if (ctx.hotkeys) {
        auto registered = ctx.hotkeys->register_key(wanted);
        if (registered) {
            ctx.hotkey = wanted;
            ctx.hotkey_id = *registered;
            config.hotkey = name;
            if (ctx.tray) ctx.tray->set_account(config);
            return;
        }
        auto again = ctx.hotkeys->register_key(previous);
        if (again) ctx.hotkey_id = *again;
    }
    notify(hotkey_taken_text(name));
}

}  // namespace

std::string hotkey_taken_text(std::string_view name) {
    return "La touche " + std::string(name) + " est déjà prise par une autre appli.";
}

namespace {

// Applies the change to `config`, a copy of the shared record, with its side
// effects. True when the program must restart ("obs").
bool change_setting(AppContext& ctx, Config& config, const std::string& key, const json& value) {
    const bool flag = value.is_boolean() && value.get<bool>();

    if (key == "mic") {
        config.mic = flag;
        check_item(ctx, key, flag);
    } else if (key == "overlay") {
        config.overlay = flag;
        check_item(ctx, key, flag);
        if (flag && ctx.services.banner) {
            ctx.services.banner("Bandeau Tarvo Studio", "Il s'affichera ici quand tu clipperas.", BannerKind::Done);
        }
    } else if (key == "auto_kill") {
        config.auto_kill = flag;
        check_item(ctx, key, flag);
    } else if (key == "auto_upload") {
        config.auto_upload = flag;
        check_item(ctx, key, flag);
    } else if (key == "reminders") {
        config.reminders = flag;
    } else if (key == "share_sessions") {
        config.share_sessions = flag;
    } else if (key == "autostart") {
        set_autostart(flag);
        check_item(ctx, key, flag);
    } else if (key == "perf") {
        static constexpr std::array<std::string_view, 3> kPerf = {"max", "balanced", "light"};
        if (auto perf = choice_of(value, kPerf)) config.perf = *perf;
    } else if (key == "stream_quality") {
        static constexpr std::array<std::string_view, 2> kQuality = {"720p60", "1080p60"};
        if (auto quality = choice_of(value, kQuality)) config.stream_quality = *quality;
    } else if (key == "stream_delay") {
        if (auto n = count_of(value)) config.stream_delay = std::min(*n, kMaxStreamDelay);
    } else if (key == "clip_seconds") {
        if (auto n = count_of(value)) config.clip_seconds = std::clamp(*n, kMinClipSeconds, kMaxClipSeconds);
    } else if (key == "hotkey") {
        change_hotkey(ctx, config, value.is_string() ? value.get<std::string>() : std::string("F9"));
        if (ctx.tray) ctx.tray->set_hotkey_checks(config.hotkey);
    } else if (key == "obs") {
        config.engine = flag ? "obs" : "auto";
        return true;
    }
    return false;
}

// The restart waits this long at most for a save held up on the keyring.
constexpr std::chrono::seconds kRestartSaveWait{10};

}  // namespace

bool apply_setting(AppContext& ctx, const std::string& key, const json& value) {
    // The side effects (the hot key's grab, the autostart entry, the tray)
    // and the save run on a copy, outside the lock: the threads that read
    // the settings never wait for them.
    const Config before = ctx.config->snapshot();
    Config config = before;
    const bool restart = change_setting(ctx, config, key, value);
    {
        auto cfg = ctx.config->access();
        merge_changed_fields(*cfg, before, config);
    }
    // Saved off the UI thread: protecting a secret may wait on the keyring.
    save_shared_config_in_background(ctx.config);
    if (!restart) return false;
    if (!wait_config_saved(*ctx.config, kRestartSaveWait)) write_log("Redémarrage avant la fin de l'enregistrement des réglages");
    // Asked from the open window, the new instance comes back with its window.
    if (ctx.services.relaunch) ctx.services.relaunch(ctx.window != nullptr);
    return true;
}

}  // namespace tarvo
