// SPDX-License-Identifier: MIT
// The move from the file record to the replay store, made once by the first
// start with the store: every record in bin/ (the current pair's and those
// kept for other pairs) goes into the store, and a marker that names the
// store takes their place. A start on the file record where the marker is
// would admit every session recorded in the store since, so it is refused.
#pragma once

#include <functional>
#include <string>

#include "PostgresReplayStore.h"

namespace recordtakeover {

using Notice = std::function<void(const std::string& line)>;

// Takes the records beside recordPath into store and leaves the marker at
// markerPath, which a start with no records leaves too, so that the store's
// sessions are never forgotten by a switch back. Each record is then renamed with
// ".taken" after its name, read by neither engine. Throws SocketException
// for a record that cannot be read, ReplayStoreRefused for a store that does
// not take them: the server then does not start.
void takeRecordsIntoStore(PostgresReplayStore& store, const std::string& uri, const std::string& recordPath,
                          const std::string& markerPath, const Notice& notice);

// Throws SocketException, with the line that says how to go back to the
// store, when the marker is at markerPath.
void refuseWhereTheRecordIsInAStore(const std::string& markerPath);

}  // namespace recordtakeover
