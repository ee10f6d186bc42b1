/*
 * Client side of one agent connection: `connect` builds a Unix address from the path and connects
 * a close-on-exec stream socket, after which a caller sends its request with `write_all` and reads
 * the reply with `read_line`, while `peer_uid` asks the kernel who holds the other end. Each call
 * restarts on EINTR and reports other failures under the connection's name.
 */
#include "ipc/socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel_core::ipc {

Result<UnixStream> UnixStream::connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address needs room for the terminating NUL.
    if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
        path.find('\0') != std::string::npos)
        return errorf("socket path too long or malformed: %s", path.c_str());
    // `addr` was zeroed, so the byte after the path is already the terminating NUL.
    std::memcpy(addr.sun_path, path.data(), path.size());

    UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!stream.fd_.valid()) return errno_error("socket for " + path);
    if (::connect(stream.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return errno_error("connect " + path);
    // Set only on success; errors before this point name the path themselves.
    stream.name_ = path;
    return stream;
}

Result<uid_t> UnixStream::peer_uid() const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return errno_error("read the owner of " + name_);
    return cred.uid;
}

Status UnixStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("send to " + name_);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> UnixStream::read_line(size_t max_bytes) {
    std::string line;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("receive from " + name_);
        }
        // End of stream: whatever arrived so far, possibly nothing, is the line.
        if (n == 0) return line;
        // Nothing else travels after the reply line; anything that does is
        // dropped with the connection.
        const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n));
        // `take` keeps the line feed: a 6-byte chunk "ok\nxyz" gives take 3, and "xyz" is
        // discarded.
        size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1
                         : static_cast<size_t>(n);
        // Written as a subtraction: each append is checked, so `line.size()` never exceeds
        // `max_bytes` and the difference cannot wrap.
        if (take > max_bytes - line.size())
            return errorf("the reply line is longer than %zu bytes", max_bytes);
        line.append(buf, take);
        if (lf) return line;
    }
}

}  // namespace korvel_core::ipc
