// SPDX-License-Identifier: MIT
// The tree's one way to start a POSIX thread: the server's crypto threads,
// its session threads, its log writer and its signal watcher all start here.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace securesocket {

// What becomes of a thread when it ends: nobody waits for a detached one, a
// joinable one is joined through the id startThread gave.
enum class ThreadEnd { detached, joinable };

// The stack of a thread whose depth is known: the default follows the stack
// limit, which may be anything.
inline constexpr std::size_t kOwnStackSize = 1024 * 1024;

// Runs entry(argument) on a new thread with a stack of stackSize bytes (0:
// the system's default). True when it started; a joinable thread's id is
// then in *id.
bool startThread(void* (*entry)(void*), void* argument, std::size_t stackSize, ThreadEnd end,
                 pthread_t* id = nullptr);

}  // namespace securesocket
