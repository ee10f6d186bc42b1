// Shortening a text to the room it has on one line.
#pragma once

#include <functional>
#include <string>

namespace korvel {

// The width a text takes when drawn.
using TextWidth = std::function<float(const std::string&)>;

// `text` when it fits in `room`; otherwise as much of its start and its end
// as fits with "…" between them, cut between characters, so that what
// failed and the reason at the end both stay. Nothing when not even "…"
// fits. A few measures, halving, for a text that does not fit.
std::string elide_middle(const std::string& text, float room, const TextWidth& width);

}  // namespace korvel
