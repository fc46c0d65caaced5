// Recorders for the desktop calls notify() and open_url(): each installs
// itself for its lifetime and keeps every text it was handed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bus/notify.h"
#include "platform/open_url.h"

namespace tarvo::test {

class TextRecorder {
public:
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

protected:
    void add(const std::string& text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Desktop notifications shown through notify().
class RecordingNotifier : public TextRecorder {
public:
    RecordingNotifier() { previous_ = set_notify_handler([this](const std::string& t) { add(t); }); }
    ~RecordingNotifier() { set_notify_handler(std::move(previous_)); }

private:
    NotifyHandler previous_;
};

// Addresses opened through open_url().
class RecordingBrowser : public TextRecorder {
public:
    RecordingBrowser() { previous_ = set_open_url_handler([this](const std::string& t) { add(t); }); }
    ~RecordingBrowser() { set_open_url_handler(std::move(previous_)); }

private:
    OpenUrlHandler previous_;
};

}  // namespace tarvo::test
