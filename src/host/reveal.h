// "Afficher dans le dossier": the clip's folder in the file manager.
#pragma once

#include <string_view>

namespace tarvo {

// Opens the file manager on the file's folder with the file selected.
// Returns at once; the path is not checked and failures are not reported.
void reveal_in_explorer(std::string_view path);

}  // namespace tarvo
