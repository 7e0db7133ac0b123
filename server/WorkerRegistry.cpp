// SPDX-License-Identifier: MIT
#include "WorkerRegistry.h"

int WorkerRegistry::waitUntil(const timespec& deadline) {
    return pthread_cond_timedwait(&workerFinished, &lock, &deadline);
}

void WorkerRegistry::signalWorkerFinished() { pthread_cond_signal(&workerFinished); }

WorkerRegistry& workerRegistry() {
    static WorkerRegistry* const registry = new WorkerRegistry();
    return *registry;
}
