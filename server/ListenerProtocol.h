// SPDX-License-Identifier: MIT
// The protocol of the listener a connection came from, which decides how
// its exchange runs.
#pragma once

enum class ListenerProtocol { fixedWire, tls };
