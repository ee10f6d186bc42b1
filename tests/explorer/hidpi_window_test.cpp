// The real `korvel` on a desktop at twice the resolution (Xft.dpi 192, as
// GNOME and KDE set it): a window of twice the pixels, drawn sharp at that
// resolution, that still takes its clicks in points. And on a screen too
// small for its size at that scale, a window that fits the screen.
#include <algorithm>

#include "tests/explorer/explorer_window.hpp"

using namespace korvel_testing;
namespace palette = korvel::palette;

namespace {

// The y of the middle of list row `row`, in points.
float row_mid(std::size_t row) {
    return palette::kListTop + static_cast<float>(row) * palette::kRowHeight +
           palette::kRowHeight / 2;
}

// Where a frame's pixels differ from the path bar's background (its top left
// pixel): the path's ink, as a box of pixels.
struct InkBox {
    std::uint32_t background = 0;
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};
InkBox path_ink(const std::vector<std::uint32_t>& frame, int scale) {
    const int row_pixels = kWidth * scale;
    const auto top = static_cast<int>(palette::kToolbarHeight) * scale;
    const auto bottom = static_cast<int>(palette::kListTop) * scale - 1;  // above the divider
    const std::uint32_t background = frame[static_cast<size_t>(top * row_pixels)];
    InkBox box{background, row_pixels, bottom, -1, -1};
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < row_pixels; ++x) {
            if (frame[static_cast<size_t>(y * row_pixels + x)] == background) continue;
            box.x0 = std::min(box.x0, x);
            box.y0 = std::min(box.y0, y);
            box.x1 = std::max(box.x1, x);
            box.y1 = std::max(box.y1, y);
        }
    }
    return box;
}

class HiDpiExplorerWindow : public ExplorerWindow {
  protected:
    static void SetUpTestSuite() { start_server(2400, 1800, "Xft.dpi:\t192\n"); }
    HiDpiExplorerWindow() { scale_ = 2; }
};

TEST_F(HiDpiExplorerWindow, DrawsAtTwiceThePixelsAndSelectsTheRowClickedInPoints) {
    phone_.write("/sdcard/DCIM/a.jpg", "jpeg");
    phone_.make_dir("/sdcard/Music");
    phone_.write("/sdcard/notes.txt", "hello");
    start(kOnePhone);  // a window of 2000 × 1400 pixels
    if (HasFatalFailure()) return;

    Inner& top = expected_listing("SER1", "Pixel 7", "/sdcard");
    ASSERT_EQ(top.entries.size(), 3u);
    expect_window_shows(top);

    // Text is laid out again at twice the pixel size, not enlarged from a
    // frame of one pixel a point: its ink is twice as wide and tall, and
    // its edges fall on single pixels, where an enlarged frame has only
    // 2 × 2 blocks.
    const Pixels shown = screenshot(d(), win_);
    const InkBox doubled = path_ink(shown.rgb, 2);
    const InkBox single = path_ink(render_frame(top, kWidth, kHeight, 1), 1);
    ASSERT_GT(single.width(), 10);
    EXPECT_NEAR(doubled.width(), 2 * single.width(), 2);
    EXPECT_NEAR(doubled.height(), 2 * single.height(), 2);
    int blocks = 0, uneven = 0;
    for (int y = doubled.y0 & ~1; y < doubled.y1; y += 2) {
        for (int x = doubled.x0 & ~1; x < doubled.x1; x += 2) {
            const std::uint32_t p = shown.at(x, y);
            if (p == doubled.background && shown.at(x + 1, y + 1) == p) continue;
            ++blocks;
            uneven +=
                shown.at(x + 1, y) != p || shown.at(x, y + 1) != p || shown.at(x + 1, y + 1) != p;
        }
    }
    EXPECT_GT(uneven, blocks / 2) << uneven << " of " << blocks << " inked 2 x 2 blocks are uneven";

    // A click at the row's point coordinates selects that row.
    click_at(500, row_mid(2));
    Inner& selected = expected_listing("SER1", "Pixel 7", "/sdcard");
    selected.selection = 2;
    expect_window_shows(selected);
    EXPECT_TRUE(near(pixel(500, static_cast<int>(row_mid(2))), rgb(palette::kSelection)));
}

// Xft.dpi 144 on a 1920 × 1080 screen: the scale rounds to 2, and the
// 1000 × 700-point window would be 2000 × 1400 pixels, its toolbar above the
// screen's top.
class SmallHiDpiScreen : public ExplorerWindow {
  protected:
    static constexpr int kScreenWidth = 1920;
    static constexpr int kScreenHeight = 1080;
    static void SetUpTestSuite() { start_server(kScreenWidth, kScreenHeight, "Xft.dpi:\t144\n"); }
    SmallHiDpiScreen() {
        scale_ = 2;
        view_width_ = kScreenWidth / 2;
        view_height_ = kScreenHeight / 2;
    }
};

TEST_F(SmallHiDpiScreen, TheWindowFitsTheScreenWithItsToolbarOnIt) {
    phone_.write("/sdcard/notes.txt", "hello");
    start(kOnePhone);  // asserts the window is 1920 × 1080 pixels
    if (HasFatalFailure()) return;
    EXPECT_EQ(geo_.x, 0);
    EXPECT_EQ(geo_.y, 0);
    auto hints = long_property(d(), win_, "WM_NORMAL_HINTS");
    ASSERT_TRUE(hints && hints->size() >= 7);
    EXPECT_EQ((std::vector<long>{(*hints)[5], (*hints)[6]}), (std::vector<long>{1440, 960}))
        << "the minimum of 720 × 480 points, which the screen holds";

    // Drawn whole at 960 × 540 points: toolbar, rows and status line.
    expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard"));
}

}  // namespace
