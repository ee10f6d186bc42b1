// Asking the program to end from where nothing else may be done: a signal
// handler, or Xlib's handler of a lost connection to the display. A request
// only wakes the run loop, through a pipe it watches; the event loop then
// lets the application put its affairs in order (`App::terminating`) and
// ends the process as the request asks.
#pragma once

#include <optional>

namespace quenta {

// What asked the program to end.
struct EndRequest {
    // The signal that asked; 0 when the connection to the display was lost.
    int signal = 0;
};

// Both are async-signal-safe and may come from any thread. Only the first
// request counts; later ones change nothing (a caller that wants a second
// signal to end the program at once does that itself).
void request_end(int signal);
void request_end_for_lost_display();

// The request made so far, if any.
std::optional<EndRequest> end_requested();

// Readable once a request was made, and from then on, for the run loop to
// watch; -1 when the system gave no pipe.
int end_request_fd();

}  // namespace quenta
