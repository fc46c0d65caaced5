// A test with a fresh home, the fake site as the API base and recorders for
// the event loop, notifications and the browser.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "fake_site.h"
#include "fakes/fake_sleeper.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "testkit/testkit.h"

namespace tarvo::test {

class SiteTest : public TempHomeTest {
protected:
    SiteTest() { env_.set("TARVO_STUDIO_API", site.api_base()); }

    void SetUp() override { TARVO_REQUIRE_PEER(site.running(), "fake site on 127.0.0.1"); }

    void set_token(const std::string& token) {
        std::lock_guard lock(config->mutex());
        config->locked().token = token;
    }

    FakeSite site;
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
    RecordingNotifier notifier;
    RecordingBrowser browser;
    FakeSleeper sleeper;
};

}  // namespace tarvo::test
