// The update archive's entry names and link targets: an accepted entry, and
// the target of an accepted link, never leave the folder it unpacks into.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/updater.h"
#include "fuzz_support.h"

using namespace tarvo;
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& p) {
    const fs::path root = "/unpack/here";
    const fs::path full = (root / p).lexically_normal();
    auto r = root.begin();
    auto f = full.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == full.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool symbolic = in.ConsumeBool();
    const bool hard = !symbolic && in.ConsumeBool();
    const std::string target = in.ConsumeRandomLengthString(200);
    const std::string name = in.ConsumeRemainingBytesAsString();
    const ArchiveEntryView entry{name, symbolic, hard, target};
    if (safe_file_name(name)) fuzz::check(inside(name) && name != "." && name != "..", "a safe file name that escapes");
    if (archive_entry_refusal(entry)) return 0;
    fuzz::check(inside(name), "an accepted entry outside the folder");
    if (symbolic) fuzz::check(inside(fs::path(name).parent_path() / target), "an accepted link leaving the folder");
    if (hard) fuzz::check(inside(target), "an accepted hard link to a file outside the folder");
    return 0;
}
