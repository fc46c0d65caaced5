#include "host/open_folder.h"

#include <cctype>

#include "platform/open_url.h"

namespace tarvo {

std::string file_uri(const std::filesystem::path& folder) {
    std::string uri = "file://";
    for (unsigned char ch : folder.string()) {
        if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            uri += static_cast<char>(ch);
        } else {
            static const char* hex = "0123456789ABCDEF";
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    return uri;
}

void open_folder(const std::filesystem::path& folder) { open_url(file_uri(folder)); }

}  // namespace tarvo
