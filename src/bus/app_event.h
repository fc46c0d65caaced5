// The event loop's user event: the one way other threads reach the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "bus/engine_event.h"
#include "bus/show_receipt.h"

namespace tarvo {

namespace ev {

struct Menu {
    std::string item_id;
};
struct Tray {
    std::string kind;  // "click", "double_click", "enter", "leave", "move"
    std::string button;  // "left", "right", "middle" or empty
    bool pressed = false;
};
struct HotKey {
    uint32_t id = 0;
    bool pressed = true;
    // A press is a clip asked for from that moment on: its pass of the work
    // gate, taken as the key went down, goes with the save it asks for.
    SharedWorkPass pass = nullptr;
};
struct Engine {
    EngineEvent event;
};
struct Linked {
    std::string name;
    // False when a link kept from before comes back (the keyring answered
    // late): nothing to tell the user.
    bool announce = true;
};
struct Notice {
    std::string text;
};
struct UploadStarted {
    std::string path;
};
struct UploadFinished {
    bool failed = false;
    std::string text;
    std::string path;
};
struct Unlinked {};
struct PairingNotice {
    std::string text;
};
struct PagePosted {
    std::string text;
};
struct RefreshState {};
struct Toast {
    std::string text;
    bool ok = false;
};
struct Select {
    std::filesystem::path path;
};
struct Show {
    // The launcher's activation token, empty without one: lets the window
    // take the focus from the program the user launched.
    std::string activation_token;
    // The later launch that asked, told once the window was shown; empty
    // when nobody waits.
    std::shared_ptr<ShowReceipt> receipt;
};
struct UpdateReady {
    std::string package_id;
    std::string version;
    std::string file_name;
    std::string sha256;
    uint64_t size = 0;
    // The updater that found the release (shared; its type belongs to it).
    std::shared_ptr<void> manager;
};
struct StreamInfo {
    nlohmann::json info;
};
struct StreamStartFailed {
    std::string text;
};
struct StreamStopped {
    std::string text;
};
struct Schedule {
    nlohmann::json data;
};
struct PageRaw {
    nlohmann::json message;
};

}  // namespace ev

using AppEvent = std::variant<ev::Menu, ev::Tray, ev::HotKey, ev::Engine, ev::Linked, ev::Notice, ev::UploadStarted,
                              ev::UploadFinished, ev::Unlinked, ev::PairingNotice, ev::PagePosted, ev::RefreshState,
                              ev::Toast, ev::Select, ev::Show, ev::UpdateReady, ev::StreamInfo, ev::StreamStartFailed,
                              ev::StreamStopped, ev::Schedule, ev::PageRaw>;

}  // namespace tarvo
