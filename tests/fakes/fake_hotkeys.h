// A global hot-key manager without a display: keys listed as taken are
// refused as held by another application; every other key registers once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/hotkey.h"
#include "platform/global_hotkey.h"

namespace tarvo::test {

class FakeHotKeys final : public platform::HotKeyManager {
public:
    platform::Result<uint32_t> register_key(platform::FunctionKey key) override {
        calls.push_back("register " + name(key));
        for (const auto& [id, held] : registered) {
            if (held == key) return platform::PlatformError::plain("déjà enregistrée", platform::ErrorKind::KeyTaken);
        }
        if (taken.count(key)) return platform::PlatformError::plain("prise", platform::ErrorKind::KeyTaken);
        uint32_t id = next_id++;
        registered[id] = key;
        return id;
    }
    bool unregister(uint32_t id) override {
        calls.push_back("unregister " + std::to_string(id));
        return registered.erase(id) == 1;
    }
    void set_handler(Handler h) override { handler = std::move(h); }

    // The keys registered now, by name.
    std::set<std::string> keys() const {
        std::set<std::string> out;
        for (const auto& [id, key] : registered) out.insert(name(key));
        return out;
    }
    static std::string name(platform::FunctionKey key) { return std::string(hotkey_name(key)); }

    std::set<platform::FunctionKey> taken;  // held by another application
    std::map<uint32_t, platform::FunctionKey> registered;
    std::vector<std::string> calls;
    uint32_t next_id = 1;
    Handler handler;
};

}  // namespace tarvo::test
