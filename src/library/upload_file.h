// A clip file opened once for its upload and judged through that open
// descriptor: what it is when checked, the bytes sent, and whether it is
// still the same file with the same content when the upload ends. Its name
// is never opened again, so a file swapped in under that name (a link to a
// private file, another file) or bytes added to it never reach the site.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/http_client.h"
#include "platform/opened_file.h"

namespace tarvo {

class UploadFile {
public:
    // Opens `path` (already resolved: no link is followed on the way) and
    // takes what the descriptor says of it as the checked identity. The
    // error's text when it cannot be opened or examined.
    static std::variant<UploadFile, std::string> open(const std::filesystem::path& path);

    // What the file was when opened.
    const platform::FileState& checked() const { return checked_; }
    uint64_t size() const { return checked_.size; }

    // True while the open file keeps its checked identity (device, inode,
    // size, time, links) and the path still names that very file.
    bool unchanged() const;

    // The file's checked size in bytes, read through the descriptor. The
    // last piece is handed out only while the file is unchanged: a change
    // ends the transfer before the storage has the whole body, and changed()
    // then tells why it ended. The source must not outlive this object.
    platform::HttpBodySource body();
    bool changed() const { return *changed_; }

private:
    UploadFile(std::filesystem::path path, platform::OpenedFile file, platform::FileState checked)
        : path_(std::move(path)), file_(std::move(file)), checked_(checked) {}

    std::filesystem::path path_;
    platform::OpenedFile file_;
    platform::FileState checked_;
    std::shared_ptr<bool> changed_ = std::make_shared<bool>(false);
};

}  // namespace tarvo
