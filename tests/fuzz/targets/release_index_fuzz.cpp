// The release feed's index: every asset it keeps has a plain file name and a
// digest, the newest is newer than the running version, and version order is
// an order. Input: the running version, another version, each on its own
// line, then the index.

#include "app/updater.h"
#include "fuzz_support.h"

using namespace tarvo;

namespace {
int sign(int v) { return (v > 0) - (v < 0); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    const std::string_view local = fuzz::take_line(body);
    const std::string_view other = fuzz::take_line(body);
    fuzz::check(compare_versions(local, local) == 0, "a version differs from itself");
    fuzz::check(sign(compare_versions(local, other)) == -sign(compare_versions(other, local)),
                "version order is not antisymmetric");
    auto parsed = parse_release_index(body);
    auto* assets = std::get_if<std::vector<ReleaseAsset>>(&parsed);
    if (!assets) return 0;
    for (const ReleaseAsset& a : *assets) {
        fuzz::check(safe_file_name(a.file_name), "an asset with an unsafe file name");
        fuzz::check(a.sha256.size() == 64, "an asset without a whole digest");
    }
    if (auto newest = newest_release(*assets, local))
        fuzz::check(compare_versions(newest->version, local) > 0, "the newest release is not newer");
    return 0;
}
