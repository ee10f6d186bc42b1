// One client connection to the device host agent's Unix-domain stream socket.
// A connection carries one request line out and one reply line back, then is
// closed; it is never reused. No time-out is set on it: a caller waits for the
// agent as long as the agent takes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core::ipc {

// The longest reply line read, line feed included. A reply of entries grows
// with the folder (a few hundred bytes per entry); this leaves room for a
// million of them, while an agent that never sends a line feed cannot grow
// the line without end.
inline constexpr size_t kMaxReplyLine = 256 << 20;

class UnixStream {
  public:
    // Connects a stream socket to `path`. Fails whenever no connection can be
    // made: a path too long for a socket address (or holding a NUL), no socket
    // file, or a socket file that nobody listens on.
    static Result<UnixStream> connect(const std::string& path);

    // Takes ownership of a connected stream socket (the server side of a
    // connection, in the test agent).
    explicit UnixStream(int fd) : fd_(fd) {}

    // The effective uid of the process that created the listening socket,
    // as the kernel recorded it (SO_PEERCRED), so it cannot be forged.
    Result<uid_t> peer_uid() const;

    // Writes every byte, retrying short writes. MSG_NOSIGNAL: a peer that
    // has gone gives an error ("Broken pipe"), never SIGPIPE.
    Status write_all(std::string_view bytes);

    // Reads up to and including the first line feed, or to the end of the
    // stream. An empty result means the peer closed before sending a byte.
    // A line longer than `max_bytes` is an error, read no further.
    Result<std::string> read_line(size_t max_bytes = kMaxReplyLine);

  private:
    UniqueFd fd_;
    // What errors call the other end: the socket's path once connected.
    std::string name_ = "the connection";
};

}  // namespace korvel_core::ipc
