// The program's log file: "tarvostudio.log" in the data folder, one line
// "[{unix seconds}] {message}" per entry, moved to "tarvostudio.old.log" once
// it grows above 1,000,000 bytes. Failures are ignored.
#pragma once

#include <string_view>

namespace tarvo {

void write_log(std::string_view message);

// From now on the media libraries' warnings and errors go to the log, one
// line each, and nothing of theirs to the terminal.
void log_media_messages();

}  // namespace tarvo
