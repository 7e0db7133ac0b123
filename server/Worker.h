// SPDX-License-Identifier: MIT
// One client's session on a thread of its own: requests in, one reply each.
#pragma once

struct WorkerContext;

// The thread's start routine; its argument is the WorkerContext, which the
// thread owns from now on. Serves requests until "exit" or a failure of the
// connection, then ends through finishWorker.
void* workerMain(void* context);

// Closes the connection, counts the worker out of the registry, wakes the
// accept loop, frees the context and the connection and ends the thread.
[[noreturn]] void finishWorker(WorkerContext* context);
