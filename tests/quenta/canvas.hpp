// An in-memory Cairo image that renderer tests draw into and read back.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace quenta::test {

// Straight-alpha bytes of one pixel, read back from Cairo's premultiplied form.
struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

void PrintTo(const Rgba& p, std::ostream* os);

inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};

// The byte Cairo makes of a colour component: via 16 bits, not round(c × 255).
int cairo_byte(double c);

class Canvas {
  public:
    // width × height pixels, painted opaque white.
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    Rgba at(int x, int y) const;
    // Whether every pixel equals the other canvas's.
    bool same_pixels(const Canvas& other) const;
    // How many pixels differ from white.
    int inked() const;
    // The smallest box holding every non-white pixel, as "x0,y0-x1,y1"
    // (inclusive), or "" when there is none.
    std::string ink_box() const;
    bool healthy() const { return cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

  private:
    int width_, height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Whether two pixels differ by at most tolerance in every channel.
bool near(Rgba a, Rgba b, int tolerance = 1);

}  // namespace quenta::test
