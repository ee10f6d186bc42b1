#include <map>
#include <mutex>

#include "finder/extension/rpc.hpp"

namespace korvel_finder::RootState {
namespace {

struct Table {
    std::mutex lock;
    std::map<std::string, std::string> roots;
};

// Never destroyed: request threads may still be under way at exit.
Table& table() {
    static Table* t = new Table;
    return *t;
}

}  // namespace

void set(const std::string& root, const std::string& serial) {
    if (root.empty()) return;
    Table& t = table();
    std::lock_guard guard(t.lock);
    t.roots[serial] = root;
}

std::string get(const std::string& serial) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.roots.find(serial);
    return it == t.roots.end() ? std::string() : it->second;
}

}  // namespace korvel_finder::RootState
