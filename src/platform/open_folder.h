// A folder held open, whose entries are looked at and removed through that
// handle by bare name: a folder swapped for a link after it was opened is
// never followed, nor is a link among its entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_reserve.h"

namespace tarvo::platform {

class OpenFolder {
public:
    // None when the folder cannot be opened.
    static std::optional<OpenFolder> open(const std::filesystem::path& folder);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&&) = delete;
    ~OpenFolder();

    // The folder's own identity, as the handle holds it.
    FileIdentity identity() const;
    // The identity and size of the regular file of that name in the folder
    // (a link is not followed); none for anything else.
    std::optional<RegularFile> regular_file(const std::string& name) const;
    // Removes the entry of that name (never a folder); whether it went.
    bool remove(const std::string& name) const;

private:
    explicit OpenFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tarvo::platform
