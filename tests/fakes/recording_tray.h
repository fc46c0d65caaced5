// A tray menu that records what the program shows on it, for tests of the
// event loop, the page commands and the setting changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/tray_menu.h"

namespace tarvo::test {

struct TrayLog {
    std::vector<std::pair<std::string, Colour>> statuses;
    std::vector<std::string> accounts;  // the name, or "-" when unlinked
    std::vector<std::string> clip_keys; // the hot key the clip-now item names, per relabel
    std::vector<StreamPhase> stream_items;
    std::map<std::string, bool> setting_checks;  // the last mark per setting key
    std::vector<std::string> hotkey_checks;      // the key named at each update
};

class RecordingTray final : public TrayMenu {
public:
    explicit RecordingTray(std::shared_ptr<TrayLog> log) : log_(std::move(log)) {}
    void set_status(std::string_view text, Colour colour) override {
        log_->statuses.emplace_back(std::string(text), colour);
    }
    void set_account(const Config& config) override {
        log_->accounts.push_back(config.token.empty() ? "-" : config.name);
        log_->clip_keys.push_back(config.hotkey);
    }
    void set_stream_item(StreamPhase phase) override { log_->stream_items.push_back(phase); }
    void set_setting_checked(std::string_view key, bool on) override { log_->setting_checks[std::string(key)] = on; }
    void set_hotkey_checks(std::string_view hotkey) override { log_->hotkey_checks.emplace_back(hotkey); }

private:
    std::shared_ptr<TrayLog> log_;
};

}  // namespace tarvo::test
