// One waiting room per document while any save of it runs or waits; the room goes
// once the last of them is done, so the map holds only documents being saved.
#include "document_turn.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <pybind11/pybind11.h>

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

// How long a wait goes without the GIL before the main thread looks for a signal
// (Ctrl-C), so a save held up by a hanging one can still be interrupted.
constexpr std::chrono::milliseconds signal_check_interval{50};

void wait_for_turn(waiting_room& room) {
    // The thread holding the turn would wait for itself (a client calling back into a
    // save of the document it is storing): it fails instead.
    if (room.holder.load() == std::this_thread::get_id()) {
        PyErr_SetString(PyExc_RuntimeError, "a save of this document is already under way on this thread");
        throw py::error_already_set();
    }
    for (;;) {
        {
            const py::gil_scoped_release without_gil;
            if (room.turn.try_lock_for(signal_check_interval)) break;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    room.holder.store(std::this_thread::get_id());
}

}  // namespace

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
