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
//   OK without a description             hold it nowhere            all kept; no list
//                                                                   accounts for it
//                                        hold it                    all dropped
//   anything else, or no answer          -                          all dropped
//
// An object the phone answers OK about but does not describe may hold any
// name in any folder, yet umtprd answers so about objects its folder watch
// announces for files it has just made itself, and dropping every list for
// them would list a folder of thousands again for each. So a list is only
// read, for a name it holds or lacks, once it accounts for every such
// object (settle_undescribed): the phone, asked again, describes it or says
// it holds nothing (judged by the table), or the folder's handles lack it.
//
// A handle that names no object any more (GoneObjects) is not asked about
// again unless an ObjectAdded names it: an event about it changes nothing
// that no cache holds.
//
// Nor is a handle this session asked about in its own operation after
// every event of the batch about it had arrived (an upload's read-back, a
// confirmation before a delete): that answer is judged by the table instead
// (FolderCache::answer). The phone sends an event once it has made the
// change, so an answer to a question sent after the event arrived already
// shows that change; asking again would learn nothing newer. Events are
// numbered as they arrive (DeviceEvents::arrived) and each answer kept with
// the count read just before its question went out, so "after" is a
// comparison of counts, never of times. An event that arrives later than
// the question (the echo of our own upload under load, or a rename on the
// phone) is asked about as before. The kept answer is mended with our own
// changes since, like the lists, and goes with them.
#pragma once

#include <vector>

#include "mtp/events.hpp"
#include "mtp/objects.hpp"

namespace korvel_core::mtp {

// Keeps or drops the caches of `objects` by the table above. Every object
// asked about adds one debug line starting "asked about object".
void judge_change_events(Objects objects, const std::vector<ObjectEvent>& events);

// Before the kept list of `folder` is read: asks the phone again about each
// object that list does not account for (FolderCache::undescribed_in), and
// judges its answer by the table above. When the phone still does not
// describe some, the folder's handles (one GetObjectHandles) tell whether
// they are there: when one is, the folder is listed anew when next needed.
// Every command adds one debug line starting "asked about object".
void settle_undescribed(Objects objects, uint32_t folder);

}  // namespace korvel_core::mtp
