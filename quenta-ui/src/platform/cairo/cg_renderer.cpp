#include "platform/cairo/cg_renderer.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/cairo/graphics_context.hpp"

namespace quenta {

namespace {

// Cairo refuses image surfaces wider or taller than this.
constexpr uint32_t kMaxTextureSide = 32767;
// A crop that misses the texture size by at most this much is the whole image.
constexpr float kWholeImageSlack = 0.5f;

bool finite(float v) {
    return std::isfinite(v);
}
bool finite(Point p) {
    return finite(p.x) && finite(p.y);
}
bool finite(Rect r) {
    return finite(r.origin) && finite(r.width()) && finite(r.height());
}
bool finite(Color c) {
    return finite(c.r) && finite(c.g) && finite(c.b) && finite(c.a);
}
bool finite(std::span<const Point> points) {
    return std::all_of(points.begin(), points.end(), [](Point p) { return finite(p); });
}

void set_color(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// A width of 0 or less is the thinnest line the device shows: one device pixel.
void set_line_width(cairo_t* cr, float width) {
    if (width > 0.0f) {
        cairo_set_line_width(cr, width);
        return;
    }
    double dx = 1.0;
    double dy = 0.0;
    cairo_device_to_user_distance(cr, &dx, &dy);
    cairo_set_line_width(cr, std::hypot(dx, dy));
}

void rect_path(cairo_t* cr, Rect r) {
    cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
}

// Corners are quarter circles; a radius past half the shorter side is cut
// down to it, so a square with a large radius becomes a circle.
void rounded_rect_path(cairo_t* cr, Rect r, float radius) {
    double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    const double rad = std::min({double(radius), w / 2, h / 2});
    if (!(rad > 0)) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void circle_path(cairo_t* cr, Point center, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, center.x, center.y, radius, 0, 2 * M_PI);
    cairo_close_path(cr);
}

void polygon_path(cairo_t* cr, std::span<const Point> points) {
    cairo_move_to(cr, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
    cairo_close_path(cr);
}

// The pixels of the texture that src names, widened to whole pixels and cut
// to the texture (the platform's crop rule); nothing when that leaves none.
std::optional<cairo_rectangle_int_t> crop_rect(Rect src, int tw, int th) {
    double x = src.x(), y = src.y(), w = src.width(), h = src.height();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
        return std::nullopt;
    }
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    const double x0 = std::max(std::floor(x), 0.0);
    const double y0 = std::max(std::floor(y), 0.0);
    const double x1 = std::min(std::ceil(x + w), double(tw));
    const double y1 = std::min(std::ceil(y + h), double(th));
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    return cairo_rectangle_int_t{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

}  // namespace

Rect rect_for_circle(Point center, float radius) {
    return Rect(center.x - radius, center.y - radius, 2 * radius, 2 * radius);
}

CgRenderer::CgRenderer(Rect bounds) : measure_context_(new_text_context()), bounds_(bounds) {}

void CgRenderer::set_bounds(Rect bounds) {
    bounds_ = bounds;
    clips_.clear();
}

double CgRenderer::backing_scale_factor() const {
    return std::isfinite(scale_) && scale_ > 0.0 ? scale_ : 1.0;
}

void CgRenderer::with_graphics(const std::function<void(cairo_t*)>& step) {
    cairo_t* cr = current_graphics_context();
    // A context in an error state draws nothing ever again; skip the work.
    if (cr == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(cr);
    step(cr);
    cairo_restore(cr);
}

const PangoFontDescription* CgRenderer::cached_font(const Font& font) {
    FullFontKey key = FullFontKey::from(font);
    auto it = fonts_.find(key);
    if (it == fonts_.end()) it = fonts_.emplace(std::move(key), ns_font_for(font)).first;
    return it->second.get();
}

void CgRenderer::fill_rect(Rect rect, Color color) {
    warn_if_out_of_bounds(rect, "fill_rect");
    if (!finite(rect) || !finite(color)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        rect_path(cr, rect);
        cairo_fill(cr);
    });
}

void CgRenderer::stroke_rect(Rect rect, Color color, float width) {
    warn_if_out_of_bounds(rect, "stroke_rect");
    if (!finite(rect) || !finite(color) || !finite(width)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        rect_path(cr, rect);
        set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

void CgRenderer::fill_rounded_rect(Rect rect, Color color, float radius) {
    warn_if_out_of_bounds(rect, "fill_rounded_rect");
    if (!finite(rect) || !finite(color)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        rounded_rect_path(cr, rect, radius);
        cairo_fill(cr);
    });
}

void CgRenderer::stroke_rounded_rect(Rect rect, Color color, float width, float radius) {
    warn_if_out_of_bounds(rect, "stroke_rounded_rect");
    if (!finite(rect) || !finite(color) || !finite(width)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        rounded_rect_path(cr, rect, radius);
        set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

void CgRenderer::fill_circle(Point center, float radius, Color color) {
    warn_if_out_of_bounds(rect_for_circle(center, radius), "fill_circle");
    if (!finite(center) || !finite(radius) || radius == 0.0f || !finite(color)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        circle_path(cr, center, std::fabs(radius));
        cairo_fill(cr);
    });
}

void CgRenderer::stroke_circle(Point center, float radius, Color color, float width) {
    warn_if_out_of_bounds(rect_for_circle(center, radius), "stroke_circle");
    if (!finite(center) || !finite(radius) || radius == 0.0f || !finite(color) || !finite(width)) {
        return;
    }
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        circle_path(cr, center, std::fabs(radius));
        set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

void CgRenderer::draw_line(Point from, Point to, Color color, float width) {
    if (!finite(from) || !finite(to) || !finite(color) || !finite(width)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        cairo_move_to(cr, from.x, from.y);
        cairo_line_to(cr, to.x, to.y);
        set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

void CgRenderer::fill_polygon(std::span<const Point> points, Color color) {
    if (points.size() < 3 || !finite(points) || !finite(color)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        polygon_path(cr, points);
        cairo_fill(cr);
    });
}

void CgRenderer::stroke_polygon(std::span<const Point> points, Color color, float width) {
    // Two points make a closed outline too: the segment there and back.
    if (points.size() < 2 || !finite(points) || !finite(color) || !finite(width)) return;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        polygon_path(cr, points);
        set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

uint32_t CgRenderer::upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                                    uint32_t height) {
    const std::optional<uint64_t> n = rgba_byte_count(width, height);
    if (!n || rgba.size() < *n) return 0;
    if (width > kMaxTextureSide || height > kMaxTextureSide) return 0;
    if (textures_.size() >= std::numeric_limits<uint32_t>::max()) return 0;

    CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height)));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return 0;
    // Cairo keeps premultiplied pixels as native-endian 32-bit ARGB words; the
    // caller's bytes are premultiplied R, G, B, A.
    cairo_surface_flush(image.get());
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    const uint8_t* in = rgba.data();
    for (uint32_t row = 0; row < height; ++row) {
        auto* out = reinterpret_cast<uint32_t*>(data + size_t(row) * size_t(stride));
        for (uint32_t col = 0; col < width; ++col, in += 4) {
            out[col] = uint32_t{in[3]} << 24 | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 |
                       uint32_t{in[2]};
        }
    }
    cairo_surface_mark_dirty(image.get());
    textures_.push_back(std::move(image));
    return static_cast<uint32_t>(textures_.size());
}

void CgRenderer::draw_image(uint32_t id, Rect src, Rect dst, float rotation, Color tint) {
    if (id == 0 || id > textures_.size()) return;
    cairo_surface_t* image = textures_[id - 1].get();
    const int tw = cairo_image_surface_get_width(image);
    const int th = cairo_image_surface_get_height(image);
    // A zero or NaN scale would leave the context in an error state for the
    // rest of the paint.
    if (!finite(dst) || dst.width() == 0.0f || dst.height() == 0.0f || !finite(rotation) ||
        !finite(tint.a)) {
        return;
    }
    const bool whole = src.x() == 0.0f && src.y() == 0.0f &&
                       std::fabs(src.width() - float(tw)) <= kWholeImageSlack &&
                       std::fabs(src.height() - float(th)) <= kWholeImageSlack;
    // A crop that leaves no pixels, or that Cairo cannot make, shows the whole
    // image.
    std::optional<cairo_rectangle_int_t> crop;
    if (!whole) crop = crop_rect(src, tw, th);
    CairoSurface cropped;
    if (crop) {
        cropped.reset(
            cairo_surface_create_for_rectangle(image, crop->x, crop->y, crop->width, crop->height));
        if (cairo_surface_status(cropped.get()) != CAIRO_STATUS_SUCCESS) {
            cropped.reset();
            crop.reset();
        }
    }
    cairo_surface_t* source = crop ? cropped.get() : image;
    const double sw = crop ? crop->width : tw;
    const double sh = crop ? crop->height : th;

    with_graphics([&](cairo_t* cr) {
        cairo_translate(cr, dst.x() + dst.width() * 0.5, dst.y() + dst.height() * 0.5);
        if (rotation != 0.0f) cairo_rotate(cr, rotation);
        cairo_translate(cr, -dst.width() * 0.5, -dst.height() * 0.5);
        cairo_scale(cr, dst.width() / sw, dst.height() / sh);
        cairo_set_source_surface(cr, source, 0, 0);
        // Texels are shown as they are, never blended with their neighbours;
        // padding keeps the edge texels from fading into the transparent
        // outside where dst's edges fall between pixels.
        cairo_pattern_t* pattern = cairo_get_source(cr);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, sw, sh);
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, tint.a);
    });
}

void CgRenderer::draw_text(std::string_view text, Point pos, const Font& font, Color color) {
    const PangoFontDescription* f = cached_font(font);
    // No font exists only for sizes that cannot be drawn at all.
    if (f == nullptr || !finite(pos) || !finite(color)) return;
    // The line box's corner lands on a device pixel, so glyphs start on pixel
    // boundaries at every scale.
    const double s = backing_scale_factor();
    const double x = std::round(double(pos.x) * s) / s;
    const double y = std::round(double(pos.y) * s) / s;
    with_graphics([&](cairo_t* cr) {
        set_color(cr, color);
        show_text(cr, x, y, text, f);
    });
}

void CgRenderer::draw_text_centered(std::string_view text, Rect rect, const Font& font,
                                    Color color) {
    draw_text(text, centered_text_position(rect, measure_text(text, font), font.size), font, color);
}

Size CgRenderer::measure_text(std::string_view text, const Font& font) {
    const PangoFontDescription* f = cached_font(font);
    if (f == nullptr) return estimated_text_size(text, font.size);
    const Size size = layout_text_size(measure_context_.get(), text, f);
    if (!std::isfinite(size.width) || !(size.width > 0.0f)) {
        return estimated_text_size(text, font.size);
    }
    return size;
}

void CgRenderer::push_clip(Rect rect) {
    Clip clip{rect, 0};
    cairo_t* cr = current_graphics_context();
    if (cr != nullptr && cairo_status(cr) == CAIRO_STATUS_SUCCESS) {
        cairo_save(cr);
        // A rect with a NaN holds no point: everything is clipped away.
        if (finite(rect)) {
            rect_path(cr, rect);
        } else {
            cairo_rectangle(cr, 0, 0, 0, 0);
        }
        cairo_clip(cr);
        clip.saved_in = current_graphics_serial();
    }
    clips_.push_back(clip);
}

void CgRenderer::pop_clip() {
    if (clips_.empty()) return;
    const Clip clip = clips_.back();
    clips_.pop_back();
    // Restore only the state this clip saved: one saved under another paint's
    // context (or none at all) must not unwind a save it does not own.
    cairo_t* cr = current_graphics_context();
    if (cr != nullptr && clip.saved_in != 0 && clip.saved_in == current_graphics_serial()) {
        cairo_restore(cr);
    }
}

std::unique_ptr<DrawContext> CgRendererFactory::create(Rect bounds) {
    auto renderer = std::make_unique<CgRenderer>(bounds);
    renderer->set_backing_scale_factor(scale_);
    return renderer;
}

void CgRendererFactory::reuse(DrawContext& renderer, Rect bounds) {
    if (auto* cg = dynamic_cast<CgRenderer*>(&renderer)) cg->set_bounds(bounds);
}

}  // namespace quenta
