/*
 * Turns each kind of Request into the matching DeviceBackend call and wraps what comes back as a
 * Response. Operations that only succeed or fail become Done or Failed, listings and searches
 * become Entries or Failed, and the change count becomes Count. Two helpers do the wrapping, and
 * run picks the call with a visitor that holds the backend.
 */
#include "ipc/executor.hpp"

namespace korvel_core::ipc {
namespace {

Response done(const Status& status) {
    if (status.ok()) return {Response::Done{}};
    // Failed carries the error's alt() text rather than the error object, so it can travel as a
    // plain string.
    return {Response::Failed{status.error().alt()}};
}

Response entries(Result<std::vector<Entry>> listing) {
    if (!listing.ok()) return {Response::Failed{listing.error().alt()}};
    return {Response::Entries{std::move(listing).value()}};
}

}  // namespace

Response run(DeviceBackend& backend, const Request& request) {
    struct Visitor {
        DeviceBackend& b;
        Response operator()(const Request::ListDir& r) {
            return entries(b.list_dir(r.serial, r.path));
        }
        Response operator()(const Request::Pull& r) {
            return done(b.pull(r.serial, r.remote, r.local));
        }
        Response operator()(const Request::Push& r) {
            return done(b.push(r.serial, r.local, r.remote));
        }
        Response operator()(const Request::Delete& r) {
            return done(b.delete_entry(r.serial, r.path, r.is_dir));
        }
        Response operator()(const Request::Mkdir& r) { return done(b.mkdir(r.serial, r.path)); }
        Response operator()(const Request::Rename& r) {
            return done(b.rename(r.serial, r.from, r.to));
        }
        Response operator()(const Request::Find& r) {
            return entries(b.find(r.serial, r.root, r.query));
        }
        // The backend's invalidate returns nothing, so this request always answers Done.
        Response operator()(const Request::Invalidate& r) {
            b.invalidate(r.serial);
            return {Response::Done{}};
        }
        // The count is passed through as an optional, so an absent count stays absent in the
        // reply.
        Response operator()(const Request::ChangeCount& r) {
            return {Response::Count{b.change_count(r.serial)}};
        }
        Response operator()(const Request::PullHead& r) {
            return done(b.pull_head(r.serial, r.remote, r.local, r.max_bytes));
        }
    };
    // std::visit needs one overload per Request alternative, so a new operation without its
    // operator() fails to compile.
    return std::visit(Visitor{backend}, request.op);
}

}  // namespace korvel_core::ipc
