// A later launch's request to show the window, on its way to the UI thread.
// The launch hears that its request was taken only once the UI thread has
// handled it (take); a request dropped unhandled, as when the loop has
// ended, says so as the last copy of its event goes.
#pragma once

#include <functional>
#include <utility>

namespace tarvo {

class ShowReceipt {
public:
    // `settle` is told once: true when taken, false when dropped.
    explicit ShowReceipt(std::function<void(bool taken)> settle) : settle_(std::move(settle)) {}
    ~ShowReceipt() { settle(false); }
    ShowReceipt(const ShowReceipt&) = delete;
    ShowReceipt& operator=(const ShowReceipt&) = delete;

    void take() { settle(true); }

private:
    void settle(bool taken) {
        if (auto settle = std::exchange(settle_, nullptr)) settle(taken);
    }
    std::function<void(bool)> settle_;
};

}  // namespace tarvo
