// One waiting room per document while any save of it runs or waits; the room goes
// once the last of them is done, so the map holds only documents being saved.
#include "document_turn.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace entiro {

struct waiting_room {
    std::mutex turn;
    std::size_t saves = 0;  // holding or waiting for the turn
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

}  // namespace

document_turn::document_turn(std::string document) : document_(std::move(document)), room_(enter(document_)) {
    const py::gil_scoped_release without_gil;
    room_->turn.lock();
}

document_turn::~document_turn() {
    room_->turn.unlock();
    leave(document_, room_);
}

}  // namespace entiro
