// The update archive's entry names and link targets: an accepted entry, and
// the target of an accepted link, never leave the folder it unpacks into.
// Input: the kind on the first line ("file", "symlink" or "hardlink"), the
// entry's name on the second, the link target after.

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
    std::string_view target = fuzz::as_text(data, size);
    const std::string_view kind = fuzz::take_line(target);
    const std::string_view name = fuzz::take_line(target);
    const bool symbolic = kind == "symlink";
    const bool hard = kind == "hardlink";
    const ArchiveEntryView entry{name, symbolic, hard, target};
    if (safe_file_name(name)) fuzz::check(inside(name) && name != "..", "a safe file name that escapes");
    if (archive_entry_refusal(entry)) return 0;
    fuzz::check(inside(name), "an accepted entry outside the folder");
    if (symbolic) fuzz::check(inside(fs::path(name).parent_path() / target), "an accepted link leaving the folder");
    if (hard) fuzz::check(inside(target), "an accepted hard link to a file outside the folder");
    return 0;
}
