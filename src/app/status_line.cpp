#include "src/app/status_line.hpp"

#include <algorithm>

namespace korvel {

void StatusLine::show(std::string text) {
    if (protected_) return;
    messages_ = {{std::move(text), false}};
}

void StatusLine::keep(std::string text, bool failure) {
    // What was kept before the user acted is still news; a success only
    // until something newer comes, a failure until the user has seen it.
    if (!protected_) messages_.clear();
    std::erase_if(messages_, [](const Message& m) { return !m.failure; });
    // The same failure twice (one cause that stopped several starts) is told
    // once.
    const bool told = std::any_of(messages_.begin(), messages_.end(),
                                  [&](const Message& m) { return m.text == text; });
    if (!told) messages_.push_back({std::move(text), failure});
    protected_ = true;
}

void StatusLine::show_result(std::string text) {
    keep(std::move(text), false);
}

void StatusLine::show_failure(std::string text) {
    keep(std::move(text), true);
}

void StatusLine::show_listing_failure(std::string text) {
    if (protected_) return keep(std::move(text), true);
    messages_ = {{std::move(text), true}};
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

std::string StatusLine::text() const {
    std::vector<std::string> parts;
    // While an operation runs, the listings' texts wait: only kept results
    // are shown beside it.
    if (operations_.empty() || protected_) {
        for (const Message& m : messages_) parts.push_back(m.text);
    }
    for (std::string& op : running()) parts.push_back(std::move(op));
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : kJoin) + part;
    return line;
}

std::string on_phone(const std::string& phone_name, const std::string& text) {
    return phone_name + ": " + text;
}

}  // namespace korvel
