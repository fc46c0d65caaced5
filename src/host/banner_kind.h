// What a banner tells, which sets the colour of its accent bar.
#pragma once

namespace tarvo {

enum class BannerKind {
    Done,     // cyan: saved, online, live
    Pending,  // amber: under way (an upload starting)
    Failed,   // red: the clip or the stream did not make it
};

}  // namespace tarvo
