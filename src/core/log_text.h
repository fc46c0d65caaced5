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

// A text as the log writes it, the one rule for every text from outside:
// every control character escaped ("\n", "\r", "\t", "\x1b"; the C1 ones
// byte by byte, "\xc2\x85"), every byte that is not part of valid UTF-8
// escaped the same way ("\xff"), and the whole cut to at most `max` bytes,
// never inside a character or an escape, with "…" after a cut. A text
// already in this form comes out unchanged (when it is not longer than
// `max`). Callers that log a peer's text inside a line give it a smaller
// cap of their own.
std::string log_text(std::string_view message, size_t max = kLogTextMax);

}  // namespace tarvo
