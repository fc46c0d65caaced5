// The loopback clip listener: whatever the request head, the answer is one
// well-formed HTTP head, nothing is served without the per-run secret and
// nothing from outside the clips folder.
#include "host/clip_http_listener.h"
#include "host/http_request.h"
#include "served_files.h"

using namespace tarvo;

namespace {
constexpr std::string_view kSecret = "3f9a0c6e1b2d4857a6c0e9f1d2b3a4c5";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::set_up_served_files();
    const std::string_view input = fuzz::as_text(data, size);
    const size_t end = input.find("\r\n\r\n");
    const bool complete = end != std::string_view::npos;
    const std::string_view head = complete ? input.substr(0, end + 4) : input;

    (void)parse_http_request(head);
    auto answer = answer_clip_http(head, complete, kSecret);
    fuzz::check(answer.bytes.starts_with("HTTP/1.1 "), "an answer that is not HTTP/1.1");
    const size_t head_end = answer.bytes.find("\r\n\r\n");
    fuzz::check(head_end != std::string::npos, "an answer without the end of its head");
    const std::string_view status(answer.bytes.data() + 9, 3);
    const bool served = status == "200" || status == "206";
    if (served) fuzz::check(head.find(kSecret) != std::string_view::npos, "a clip served without the secret");
    std::string all = answer.bytes;
    if (answer.more) {
        std::string piece;
        for (int i = 0; i < 64 && answer.more(piece); ++i) all += piece;
    }
    fuzz::check_nothing_outside(all);
    return 0;
}
