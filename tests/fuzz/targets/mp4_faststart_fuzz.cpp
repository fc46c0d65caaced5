// The index-first rewrite's box walk: on a buffer, and on a file in the
// scratch folder. A rewritten file keeps its size and every box, its index now
// first; anything it refuses is left byte for byte.
#include "engine/faststart.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    (void)shift_chunk_offsets(buf, 0, buf.size(), 4096, {0, UINT64_MAX});
    (void)shift_chunk_offsets(buf, 8, buf.size(), 1, {16, 64});

    const auto path = fuzz::scratch() / "clip.mp4";
    const std::string before(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(path, before);
    FaststartOutcome outcome{};
    if (!faststart_mp4(path, &outcome).ok()) return 0;
    const std::string after = fuzz::read_file(path);
    if (outcome != FaststartOutcome::Moved) {
        fuzz::check(after == before, "a refused file was changed");
        return 0;
    }
    fuzz::check(after.size() == before.size(), "the rewrite changed the file size");
    FaststartOutcome again{};
    fuzz::check(faststart_mp4(path, &again).ok() && again == FaststartOutcome::NotNeeded,
                "a rewritten file still needs a rewrite");
    return 0;
}
