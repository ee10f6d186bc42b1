#include "platform/x11/desktop_scale.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quenta {
namespace {

// The resolution that is one pixel per point.
constexpr double kBaseDpi = 96.0;

// The text as a positive finite number, surrounding white space allowed;
// none for anything else. Locale-independent: a desktop in a language with
// decimal commas still writes "1.5".
std::optional<double> positive_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (!std::isfinite(value) || !(value > 0.0)) return std::nullopt;
    return value;
}

int bounded(double scale) {
    return static_cast<int>(std::clamp(scale, 1.0, double(kMaxBackingScale)));
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> xft_dpi_resource(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (resources == nullptr) return std::nullopt;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (db == nullptr) return std::nullopt;
    char* type = nullptr;
    XrmValue value{};
    std::optional<std::string> dpi;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
        dpi = std::string(value.addr, strnlen(value.addr, value.size));
    }
    XrmDestroyDatabase(db);
    return dpi;
}

}  // namespace

ScaleSettings desktop_scale_settings(Display* display) {
    return ScaleSettings{environment("GDK_SCALE"), environment("QT_SCALE_FACTOR"),
                         xft_dpi_resource(display)};
}

int backing_scale_for(const ScaleSettings& settings) {
    // GTK, too, draws at 1 for a GDK_SCALE without a whole part (0.5), and
    // still looks no further.
    if (auto gdk = positive_number(settings.gdk_scale)) return bounded(std::floor(*gdk));
    if (auto qt = positive_number(settings.qt_scale_factor)) return bounded(std::floor(*qt + 0.5));
    if (auto dpi = positive_number(settings.xft_dpi)) {
        return bounded(std::floor(*dpi / kBaseDpi + 0.5));
    }
    return 1;
}

}  // namespace quenta
