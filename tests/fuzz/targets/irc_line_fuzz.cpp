// Lines from the Twitch chat server, cut and cleaned the way the client does,
// through the IRC line parser and chat_handle_line into the chat ring: what
// the page then reads is always valid JSON and every reply is one line.
#include "base/utf8_text.h"
#include "chat/chat_lines.h"
#include "chat/chat_state.h"
#include "chat/irc_line.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each input starts from an empty ring: runs stay independent, and no
    // memory carried over looks like a leak to the fuzzer.
    chat_reset_for_tests();
    chat_set_channel("streamer");
    chat_set_extra_channel("tarvo");
    std::string_view rest = fuzz::as_text(data, size);
    const IrcSend send = [](std::string_view bytes) -> std::optional<std::string> {
        fuzz::check(bytes.ends_with("\r\n"), "a reply without its line end");
        const auto body = bytes.substr(0, bytes.size() - 2);
        fuzz::check(body.find_first_of("\r\n") == std::string_view::npos, "a reply that carries a second line");
        return std::nullopt;
    };
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string line = valid_utf8(rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        const std::string_view trimmed = trim_unicode_space(line);
        line.resize(trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() + trimmed.size() - line.data()));
        const IrcLine parsed = parse_irc_line(line);
        (void)chat_display_name(parsed);
        (void)chat_handle_line(line, "streamer", send);
    }
    const std::string page = chat_document_json();
    fuzz::check(nlohmann::json::accept(page), "the chat document is not JSON");
    for (const ChatMessage& m : chat_recent(kChatRingSize)) {
        fuzz::check(is_valid_utf8(m.text) && is_valid_utf8(m.name) && is_valid_utf8(m.login), "chat text not UTF-8");
    }
    chat_reset_for_tests();
    return 0;
}
