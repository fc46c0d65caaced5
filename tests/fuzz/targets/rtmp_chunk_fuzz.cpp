// The RTMP chunk reader over the bytes a server sends: messages come out whole
// and the reader never holds more than its limit.
#include "live/rtmp_wire.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const ChunkBytes next = [&](size_t n) -> platform::Result<std::vector<uint8_t>> {
        if (size - at < n) return platform::PlatformError{};
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    };
    ChunkState state;
    for (int messages = 0; messages < 10'000; ++messages) {
        auto read = rtmp_read_chunks(state, next);
        if (!read) break;
        const RtmpMessage& m = *read;
        fuzz::check(m.payload.size() <= kMaxInboundBytes, "a message above the inbound limit");
        fuzz::check(state.chunk_size >= 1, "a chunk size of zero");
        if (m.type == kMsgCommand) (void)amf_decode_all(m.payload);
    }
    size_t held = 0;
    for (const auto& [id, bytes] : state.partial) held += bytes.size();
    fuzz::check(held <= kMaxInboundBytes, "partial messages above the inbound limit");
    return 0;
}
