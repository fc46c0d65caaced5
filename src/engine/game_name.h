// Display names of games, taken from the executable's path and the window's
// title.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The last component of a path ("/" separates components); empty when the
// path ends with "/" or is empty.
std::string_view path_file_name(std::string_view path);

// A file name without its last extension: "game.x86_64" gives "game"; a name
// without ".", or whose only "." is its first character, stays whole, and so
// does "..".
std::string_view name_without_extension(std::string_view file_name);

// The name under which a game is shown and its clips are saved: the game's
// folder under the Steam library when the path lies there, else the trimmed
// window title when it has 1 to 48 characters, else the executable's stem,
// else "Jeu".
std::string game_name_from_path(std::string_view path, std::string_view title);

}  // namespace tarvo
