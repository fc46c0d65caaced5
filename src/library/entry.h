// One clip record of the library.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// Fields in their file order. clip_id 0 and an empty url mean that the clip
// is not on the site; the two are always set and cleared together.
struct Entry {
    std::string path;     // full path of the clip file: the entry's identity
    std::string title;    // empty: the list shows the file name
    std::string trigger;  // "hotkey" or "kill"
    int64_t clip_id = 0;
    std::string url;
    std::string game;     // empty: taken from the file name (clip_game_name)
    // This program's clip engine wrote the file (or it was cut from such a
    // clip): the only clips that retention counts and deletes. False for an
    // OBS replay, for any other file, and for entries written before the
    // library recorded it, whose origin is unknown.
    bool engine_clip = false;

    bool operator==(const Entry&) const = default;
};

// The entry of a path that the library does not know.
inline Entry blank_entry(std::string path) {
    Entry e;
    e.path = std::move(path);
    return e;
}

}  // namespace tarvo
