// SPDX-License-Identifier: MIT
#include "StartThread.h"

namespace securesocket {

namespace {

// Attributes that go back however the start ends.
class ThreadAttributes {
public:
    ThreadAttributes() { pthread_attr_init(&attributes); }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    // A copy would destroy the same attributes twice.
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* get() { return &attributes; }

private:
    pthread_attr_t attributes;
};

}  // namespace

// Returns false when the stack size is refused or the thread cannot be created, and *id is then
// left untouched. A stackSize of 0 keeps the default size.
bool startThread(void* (*entry)(void*), void* argument, std::size_t stackSize, ThreadEnd end, pthread_t* id) {
    ThreadAttributes attributes;
    // A detached thread gives back its resources at its end and must not be joined; otherwise the
    // default, joinable, stays.
    if (end == ThreadEnd::detached) pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (stackSize != 0 && pthread_attr_setstacksize(attributes.get(), stackSize) != 0) return false;
    pthread_t started;
    if (pthread_create(&started, attributes.get(), entry, argument) != 0) return false;
    if (id != nullptr) *id = started;
    return true;
}

}  // namespace securesocket
