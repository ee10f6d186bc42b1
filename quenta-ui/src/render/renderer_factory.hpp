// How a platform window gets the renderer its view paints through, without
// knowing which renderer that is: the program picks one and hands the
// window its factory.
#pragma once

#include <memory>

#include "render/renderer.hpp"

namespace quenta {

class RendererFactory {
  public:
    virtual ~RendererFactory() = default;
    // The renderer of a view's first paint, with the view's bounds.
    virtual std::unique_ptr<DrawContext> create(Rect bounds) = 0;
    // Readies `renderer` for a later paint: new bounds, no clips open. A
    // renderer this factory did not make is left alone.
    virtual void reuse(DrawContext& renderer, Rect bounds) = 0;
};

}  // namespace quenta
