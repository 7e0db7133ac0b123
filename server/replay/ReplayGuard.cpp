// SPDX-License-Identifier: MIT
#include "ReplayGuard.h"

#include "FileReplayGuard.h"
#include "StoreReplayGuard.h"

// Turns the settings into a maker; the guard itself is built later, when the maker is called with
// a place.
ReplayGuardMaker chooseReplayGuard(const ServerSettings& settings) {
    if (settings.replayStore.empty())
        return [](const ReplayGuardPlace& place) { return std::make_unique<FileReplayGuard>(place); };
    checkReplayStoreUri(settings.replayStore);
    // The lambda holds its own copy of the URI, so the maker may outlive settings.
    return [uri = settings.replayStore](const ReplayGuardPlace& place) {
        return std::make_unique<StoreReplayGuard>(place, uri);
    };
}
