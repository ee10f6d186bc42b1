// What the phone's change events about single objects mean for the caches of
// one session. The phone reports Korvel's own changes back like anyone
// else's, and the event alone never tells whose change it was: a rename on
// the phone and the echo of Korvel's own rename look the same. So the phone
// is asked (one GetObjectInfo for each object the events name), and the
// caches stay only where its answer agrees with them:
//
//   the phone says of the handle         the caches                 then
//   nothing (InvalidObjectHandle)        hold it nowhere            all kept
//                                        hold it                    all dropped
//   an object NAME in folder F           the list of F holds it as  all kept
//                                          NAME, no other list does
//                                        no list holds it, F is     the lists kept;
//                                          not listed               paths dropped
//                                        anything else              all dropped
//   anything else, or no answer          -                          all dropped
//
// A handle that names no object any more (GoneObjects) is not asked about
// again unless an ObjectAdded names it: an event about it changes nothing
// that no cache holds.
#pragma once

#include <vector>

#include "mtp/events.hpp"
#include "mtp/objects.hpp"

namespace korvel_core::mtp {

// Keeps or drops the caches of `objects` by the table above. Every object
// asked about adds one debug line starting "asked about object".
void judge_change_events(Objects objects, const std::vector<ObjectEvent>& events);

}  // namespace korvel_core::mtp
