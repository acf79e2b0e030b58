// One waiting room per document while any save of it runs or waits; the room goes
// once the last of them is done, so the map holds only documents being saved.
#include "document_turn.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <pthread.h>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace py = pybind11;

namespace entiro {

struct waiting_room {
    std::timed_mutex turn;
    std::atomic<std::thread::id> holder{};  // the thread holding the turn, if any
    std::size_t saves = 0;                   // holding or waiting for the turn
};

namespace {

std::mutex rooms_guard;  // held only for map updates, never while Python runs
// Never destroyed: a save may still run on another thread while the interpreter exits.
auto& rooms = *new std::unordered_map<std::string, std::unique_ptr<waiting_room>>();

waiting_room* enter(const std::string& document) {
    const std::lock_guard<std::mutex> guard(rooms_guard);
    std::unique_ptr<waiting_room>& room = rooms[document];
    if (!room) room = std::make_unique<waiting_room>();
    ++room->saves;
    return room.get();
}

void leave(const std::string& document, waiting_room* room) {
    const std::lock_guard<std::mutex> guard(rooms_guard);
    if (--room->saves == 0) rooms.erase(document);
}

// fork(): the map is copied whole (no thread is between its updates), and in the child
// only the forking thread goes on. The turns other threads held or waited for would
// stay taken there for ever, by threads that do not exist: their rooms are left behind
// (never destroyed, as a mutex held by another thread cannot be) and a save in the
// child starts a new one. The forking thread's own turns stay its own.
void hold_rooms_for_fork() { rooms_guard.lock(); }
void release_rooms_after_fork() { rooms_guard.unlock(); }

void keep_only_own_turns_in_child() {
    const std::thread::id forking_thread = std::this_thread::get_id();
    for (auto it = rooms.begin(); it != rooms.end();) {
        if (it->second->holder.load() == forking_thread) {
            it->second->saves = 1;
            ++it;
        } else {
            it->second.release();
            it = rooms.erase(it);
        }
    }
    rooms_guard.unlock();
}

// How long a wait goes without the GIL before the main thread looks for a signal
// (Ctrl-C), so a save held up by a hanging one can still be interrupted.
constexpr std::chrono::milliseconds signal_check_interval{50};

// Waits up to `interval` for the turn, without the GIL. The GIL is taken back here, not
// in a destructor: while the interpreter finalises, taking it ends a daemon thread by
// unwinding its stack, which a destructor cannot let through (std::terminate), and
// which would free the save's points without the GIL: the thread stays here instead.
bool take_turn_within(waiting_room& room, std::chrono::milliseconds interval) {
    PyThreadState* const saved = PyEval_SaveThread();
    const bool taken = room.turn.try_lock_for(interval);
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {  // taking the GIL back throws only the end of the thread
        if (taken) room.turn.unlock();
        vrt::wait_for_exit_if_finalizing();
        throw;
    }
    return taken;
}

void wait_for_turn(waiting_room& room) {
    // The thread holding the turn would wait for itself (a client calling back into a
    // save of the document it is storing): it fails instead.
    if (room.holder.load() == std::this_thread::get_id()) {
        PyErr_SetString(PyExc_RuntimeError, "a save of this document is already under way on this thread");
        throw py::error_already_set();
    }
    while (!take_turn_within(room, signal_check_interval))
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    room.holder.store(std::this_thread::get_id());
}

}  // namespace

void start_forked_children_with_free_turns() {
    static const int failed =
        pthread_atfork(hold_rooms_for_fork, release_rooms_after_fork, keep_only_own_turns_in_child);
    if (failed) throw std::system_error(failed, std::generic_category(), "cannot watch for fork()");
}

document_turn::document_turn(std::string document) : document_(std::move(document)), room_(enter(document_)) {
    try {
        wait_for_turn(*room_);
    } catch (...) {
        leave(document_, room_);
        throw;
    }
}

document_turn::~document_turn() {
    room_->holder.store(std::thread::id());
    room_->turn.unlock();
    leave(document_, room_);
}

}  // namespace entiro
