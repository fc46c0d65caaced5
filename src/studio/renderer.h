// The live scene's compositor as one capture/encode thread holds it: made on
// that thread, used and dropped there only. The thread never looks inside; it
// asks for the scene drawn over a captured picture and tells it when no one
// needs the scene.
#pragma once

#include <functional>
#include <memory>

#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo {

class Renderer {
public:
    virtual ~Renderer() = default;
    // The source picture with the live scene drawn over it (the user's image
    // layers only when draw_layers), at the source's size. The picture is the
    // renderer's own and stays valid until its next call: a second call in the
    // same tick draws into the same picture.
    virtual platform::Result<platform::BgraView> compose_frame(const platform::BgraView& source,
                                                                    bool draw_layers) = 0;
    // Stops the scene's webcam and frees what it drew from; never fails.
    virtual void reset_renderer() = 0;
};

// Makes the renderer of one capture/encode thread, or the error that
// prevented it.
using RendererFactory = std::function<platform::Result<std::unique_ptr<Renderer>>()>;

}  // namespace tarvo
