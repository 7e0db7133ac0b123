// SPDX-License-Identifier: MIT
// The replay store of a test cluster set up the way an administrator sets
// it up: a role of the server's own, and the table made for it by the
// administrator's step.
#pragma once

#include <string>

#include "PostgresCluster.h"
#include "PostgresReplayStore.h"

namespace testsupport {

// The role the units' user connects as with peer authentication.
inline const char* const kServerRole = "securesocket-server";

inline void setUpReplayStore(const PostgresCluster& cluster) {
    cluster.query(std::string("CREATE ROLE \"") + kServerRole + "\" LOGIN");
    PostgresReplayStore::initReplayStore(cluster.uri(), kServerRole);
}

}  // namespace testsupport
