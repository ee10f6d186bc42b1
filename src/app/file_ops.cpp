// The user's file operations on the connected phone. Each needs a connected
// phone first; without one it does nothing at all. They need native dialogs
// and the desktop's launcher, which this build does not have yet, so for now
// they stop there.
#include "app/inner.hpp"

namespace korvel {

void Inner::make_folder() {}

void Inner::delete_selected() {}

void Inner::upload() {}

void Inner::download(Entry entry) {
    (void)entry;
}

void Inner::open_file(Entry entry) {
    (void)entry;
}

}  // namespace korvel
