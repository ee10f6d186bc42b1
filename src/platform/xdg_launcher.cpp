#include "src/platform/xdg_launcher.hpp"

#include <cerrno>
#include <filesystem>

namespace korvel {
namespace {

using korvel_core::strf;

constexpr const char* kLauncherSearchPath = "/usr/local/bin:/usr/bin:/bin";
// The file manager may first have to start; the file is downloaded already,
// so the worker does not wait on it longer than this.
constexpr int kRevealTimeoutSeconds = 10;

std::string absolute(const std::string& path) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).string();
    return ec ? path : abs;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::string& absolute_path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute_path) {
        if (unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

LaunchCommand open_command(const std::string& path) {
    return {"xdg-open", {absolute(path)}};
}

LaunchCommand reveal_command(const std::string& path, const korvel_core::Environment& env) {
    std::string abs = absolute(path);
    if (!env.has("DBUS_SESSION_BUS_ADDRESS"))
        return {"xdg-open", {std::filesystem::path(abs).parent_path().string()}};
    return {"gdbus",
            {"call", "--session", "--dest=org.freedesktop.FileManager1",
             "--object-path=/org/freedesktop/FileManager1",
             "--method=org.freedesktop.FileManager1.ShowItems",
             strf("--timeout=%d", kRevealTimeoutSeconds), "['" + file_uri(abs) + "']", "''"}};
}

XdgLauncher::XdgLauncher(korvel_core::ProcessRunner& runner, const korvel_core::Environment& env)
    : runner_(runner), env_(env) {}

korvel_core::Status XdgLauncher::open(const std::string& path) {
    auto ran = run(open_command(path), true);
    if (!ran.ok()) return std::move(ran).error();
    return {};
}

void XdgLauncher::reveal(const std::string& path) {
    LaunchCommand command = reveal_command(path, env_);
    // gdbus prints the method's empty reply; xdg-open keeps our output, see run().
    (void)run(command, command.program == "xdg-open");
}

korvel_core::Result<korvel_core::ProcessOutput> XdgLauncher::run(const LaunchCommand& command,
                                                                 bool own_output) {
    std::string search_path = env_.get("PATH").value_or(kLauncherSearchPath);
    auto program = korvel_core::find_in_path(command.program, search_path);
    if (!program) return korvel_core::errno_error(command.program, ENOENT);
    korvel_core::ProcessOptions options;
    options.env = {{"PATH", search_path}};
    // The application xdg-open starts inherits its output: captured, our
    // wait would last as long as that application runs.
    options.inherit_output = own_output;
    return runner_.run(*program, command.args, options);
}

}  // namespace korvel
