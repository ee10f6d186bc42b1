// The explorer's joins of phone paths and names onto local folders: the
// cache file of a phone path (`path_below`, `cache_file`) and a download's
// destination (`download_destination`). For any phone path or name:
// - an accepted path lies strictly below the chosen folder, also after "."
//   and ".." are worked out, and never names the folder itself;
// - it is the folder, a slash and the phone path without its leading
//   slashes, so the phone path can be read back from it;
// - an accepted name is the destination's last component and the folder is
//   its parent;
// - a refusal says why, naming the path or name.
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "src/files/local_paths.hpp"

namespace {

using korvel_fuzz::FuzzInput;
namespace fs = std::filesystem;

const char* const kFolders[] = {
    "/c", "/c/", "/home/u/Library/Caches/Pelliot", "Pelliot", "/tmp/korvel-7/Pelliot", "."};

// Whether `path`, worked out, lies strictly below `folder`, worked out.
bool strictly_below(const std::string& folder, const std::string& path) {
    fs::path rel =
        fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

void check_cache_file(const std::string& folder, const std::string& phone_path) {
    auto joined = korvel::cache_file(folder, phone_path);
    if (!joined.ok()) {
        KORVEL_FUZZ_CHECK(!joined.error().message().empty());
        return;
    }
    KORVEL_FUZZ_CHECK(joined->find('\0') == std::string::npos);
    KORVEL_FUZZ_CHECK(strictly_below(folder, *joined));
    std::string last = fs::path(*joined).filename();
    KORVEL_FUZZ_CHECK(!last.empty() && last != "." && last != "..");
    // Read back: the folder, one slash, the phone path without leading ones.
    size_t first = phone_path.find_first_not_of('/');
    std::string rest = phone_path.substr(first);
    std::string base = folder.back() == '/' ? folder : folder + "/";
    KORVEL_FUZZ_CHECK(*joined == base + rest);
}

void check_download(const std::string& folder, const std::string& name) {
    auto dest = korvel::download_destination(folder, name);
    if (!dest.ok()) {
        KORVEL_FUZZ_CHECK(!dest.error().message().empty());
        return;
    }
    KORVEL_FUZZ_CHECK(strictly_below(folder, *dest));
    KORVEL_FUZZ_CHECK(fs::path(*dest).filename() == name);
    KORVEL_FUZZ_CHECK(*dest == (folder.back() == '/' ? folder : folder + "/") + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::string folder = kFolders[in.below(std::size(kFolders))];
    bool as_name = in.flag();
    std::string text = in.rest();
    check_cache_file(folder, text);
    if (as_name) check_download(folder, text);
    return 0;
}
