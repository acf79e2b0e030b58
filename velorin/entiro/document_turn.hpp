// Saves of one document take turns within this process, so that one save's writes
// are never interleaved with another's.
#pragma once

#include <string>

namespace entiro {

struct waiting_room;

// Holds a document's turn from construction to destruction. Waiting for the turn
// releases the GIL (the save holding it needs the GIL to finish); saves of other
// documents never wait for it.
class document_turn {
public:
    explicit document_turn(std::string document);
    ~document_turn();
    document_turn(const document_turn&) = delete;
    document_turn& operator=(const document_turn&) = delete;

private:
    std::string document_;
    waiting_room* room_;
};

// Makes a child process of fork() start with every document's turn free but those
// its forking thread holds. Once per process; raises when the system refuses.
void start_forked_children_with_free_turns();

}  // namespace entiro
