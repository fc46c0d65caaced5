// How the clip library names and compares clip files: path equality, file
// names and stems, and the lossy text shown for names that are not UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Two paths are equal when their components are: "/" separates components,
// repeated separators, a trailing separator and "." components after the
// first are ignored, and every other byte is compared exactly (a backslash
// is an ordinary character; Clip.mp4 and clip.mp4 differ).
bool paths_equal(std::string_view a, std::string_view b);

// The last component of a path ("" when the path ends at its root or has no
// components, e.g. "/" or "").
std::string_view file_name(std::string_view path);

// The extension of a file name: what follows its last "." when that "." is
// not the first character; ".." has none. The bool is false when there is no
// extension ("a." has the empty extension, ".mp4" has none).
struct NameParts {
    std::string_view stem;
    std::string_view extension;
    bool has_extension = false;
};
NameParts split_name(std::string_view name);

// The file stem of a path (its last component less the extension), with
// undecodable bytes replaced by U+FFFD.
std::string file_stem(std::string_view path);

// True when the name's extension is exactly "mp4" in any ASCII case.
bool has_mp4_extension(std::string_view name);

// True when the file's metadata can be read (it exists and can be reached).
bool metadata_readable(const std::string& path);

// A set of paths under paths_equal (the clips whose upload is under way).
class PathSet {
public:
    void add(std::string_view path);
    void remove(std::string_view path);
    bool contains(std::string_view path) const;
    bool empty() const { return paths_.empty(); }

private:
    std::vector<std::string> paths_;
};

}  // namespace tarvo
