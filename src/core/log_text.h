// How a message reads in the log: control characters escaped and long texts
// cut, so that a text from outside (a server's error, a peer's name) never
// forges a line of its own nor floods the log. write_log applies it to every
// line; a line that cannot be written to the log file goes to the standard
// error instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// A message's longest form in the log, in bytes (before the "…" of a cut).
inline constexpr size_t kLogTextMax = 480;

// The message as the log writes it: every control character escaped
// ("\n", "\r", "\t", "\x1b"), and cut to kLogTextMax bytes on a character's
// boundary with "…".
std::string log_text(std::string_view message);

}  // namespace tarvo
