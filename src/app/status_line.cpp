#include "src/app/status_line.hpp"

#include <algorithm>

namespace korvel {
namespace {

// The least room a part is shortened to: a few words, and a failure's
// reason after them.
constexpr float kLeastPartWidth = 72.0f;
constexpr const char* kHourglass = "\u23F3 ";

}  // namespace

StatusLine::Message StatusLine::failure(std::string text, std::string_view why) {
    const std::size_t kept = text.ends_with(why) ? why.size() : 0;
    return {std::move(text), true, kept};
}

void StatusLine::show(std::string text) {
    if (protected_) return;
    messages_ = {{std::move(text), false}};
}

void StatusLine::keep(Message message) {
    // What was kept before the user acted is still news; a success only
    // until something newer comes, a failure until the user has seen it.
    if (!protected_) messages_.clear();
    std::erase_if(messages_, [](const Message& m) { return !m.failure; });
    // The same failure twice (one cause that stopped several starts) is told
    // once.
    const bool told = std::any_of(messages_.begin(), messages_.end(),
                                  [&](const Message& m) { return m.text == message.text; });
    if (!told) messages_.push_back(std::move(message));
    protected_ = true;
}

void StatusLine::show_result(std::string text) {
    keep({std::move(text), false});
}

void StatusLine::show_failure(std::string text, std::string_view why) {
    keep(failure(std::move(text), why));
}

void StatusLine::show_listing_failure(std::string text, std::string_view why) {
    if (protected_) return keep(failure(std::move(text), why));
    messages_ = {failure(std::move(text), why)};
}

void StatusLine::scan_ended() {
    if (scans_ > 0) --scans_;
}

bool StatusLine::listing_ended() {
    if (listings_ == 0) return false;
    --listings_;
    return true;
}

uint64_t StatusLine::operation_started(std::string text, uint64_t phone, std::string phone_name) {
    const uint64_t id = next_id_++;
    operations_.push_back({id, std::move(text), phone, std::move(phone_name)});
    return id;
}

std::optional<std::string> StatusLine::operation_ended(uint64_t id) {
    auto it = std::find_if(operations_.begin(), operations_.end(),
                           [id](const Running& op) { return op.id == id; });
    if (it == operations_.end()) return std::nullopt;
    std::optional<std::string> elsewhere;
    if (it->phone != phone_) elsewhere = it->phone_name;
    operations_.erase(it);
    return elsewhere;
}

std::string StatusLine::shown(const Running& op) const {
    return op.phone == phone_ ? op.text : on_phone(op.phone_name, op.text);
}

std::vector<std::string> StatusLine::running() const {
    std::vector<std::string> out;
    for (const Running& op : operations_) out.push_back(shown(op));
    return out;
}

std::vector<StatusLine::Part> StatusLine::parts() const {
    std::vector<Part> out;
    // While an operation runs, the listings' texts wait: only kept results
    // are shown beside it.
    bool first_failure = true;
    if (operations_.empty() || protected_) {
        for (const Message& m : messages_) {
            const int position = static_cast<int>(out.size());
            const bool first = m.failure && first_failure;
            if (m.failure) first_failure = false;
            out.push_back({m.text, m.why, first ? 1 : 2 + position});
        }
    }
    for (std::string& op : running()) out.push_back({std::move(op), 0, 0});
    return out;
}

std::string StatusLine::text() const {
    std::string line;
    for (const Part& part : parts()) line += (line.empty() ? "" : kJoin) + part.text;
    return line;
}

namespace {

// The start of a part's end that is kept whole: its reason, with the ": "
// before it.
std::size_t reason_start(const std::string& text, std::size_t why) {
    if (why == 0 || why > text.size()) return text.size();
    const std::size_t at = text.size() - why;
    return at >= 2 && text.compare(at - 2, 2, ": ") == 0 ? at - 2 : at;
}

std::string shortened(const std::string& text, std::size_t why, float room,
                      const TextWidth& width) {
    if (why == 0) return elide_middle(text, room, width);
    return elide_middle_keeping_end(text, reason_start(text, why), room, width);
}

// Shares `room` among parts that want `full` each and need at least `least`
// (all of which together fit): every part gets its least, then what is left
// goes evenly to those still short, a part that is whole giving its share
// back to the others.
std::vector<float> shares(const std::vector<float>& full, const std::vector<float>& least,
                          float room) {
    std::vector<float> got = least;
    float left = room;
    for (float l : least) left -= l;
    for (;;) {
        std::size_t wanting = 0;
        for (std::size_t i = 0; i < got.size(); ++i) wanting += got[i] < full[i];
        if (wanting == 0 || left <= 0.01f) break;
        const float each = left / static_cast<float>(wanting);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] >= full[i]) continue;
            const float add = std::min(each, full[i] - got[i]);
            got[i] += add;
            left -= add;
        }
    }
    return got;
}

}  // namespace

std::string StatusLine::fitted(float room, const TextWidth& width) const {
    const std::string lead = busy() ? kHourglass : "";
    std::vector<Part> shown = parts();
    if (shown.empty()) return elide_end(lead, room, width);
    std::string whole = lead;
    for (std::size_t i = 0; i < shown.size(); ++i) whole += (i ? kJoin : "") + shown[i].text;
    if (width(whole) <= room) return whole;

    const float lead_width = width(lead);
    const float join_width = width(kJoin);
    std::vector<float> full, least;
    for (;;) {
        full.clear();
        least.clear();
        float needed = lead_width + join_width * static_cast<float>(shown.size() - 1);
        for (const Part& p : shown) {
            full.push_back(width(p.text));
            const std::size_t keep_from = reason_start(p.text, p.why);
            // A reason, with a few words of what failed before it.
            const float floor =
                kLeastPartWidth + (p.why > 0 ? width(p.text.substr(keep_from)) : 0.0f);
            least.push_back(std::min(full.back(), floor));
            needed += least.back();
        }
        if (needed <= room || shown.size() == 1) break;
        auto last = std::max_element(shown.begin(), shown.end(), [](const Part& a, const Part& b) {
            return a.keep_rank < b.keep_rank;
        });
        shown.erase(last);
    }

    float parts_room = room - lead_width - join_width * static_cast<float>(shown.size() - 1);
    std::vector<float> budget = shares(full, least, std::max(parts_room, 0.0f));
    // Texts measured apart may join a little wider than their sum: the
    // shortfall comes off the widest part.
    for (int tries = 0; tries < 3; ++tries) {
        std::string line = lead;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string part = shortened(shown[i].text, shown[i].why, budget[i], width);
            line += (i ? kJoin : "") + part;
        }
        const float over = width(line) - room;
        if (over <= 0) return line;
        *std::max_element(budget.begin(), budget.end()) -= over;
    }
    return elide_end(whole, room, width);
}

std::string on_phone(const std::string& phone_name, const std::string& text) {
    return phone_name + ": " + text;
}

}  // namespace korvel
