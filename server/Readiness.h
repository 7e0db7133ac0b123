// SPDX-License-Identifier: MIT
// Readiness for a service manager: once the server listens it says so on the
// notification socket named by NOTIFY_SOCKET ("READY=1"), as systemd's
// Type=notify expects. Without NOTIFY_SOCKET it does nothing.
#pragma once

// Sends READY=1. Returns false when a notification socket is named and the
// message could not be delivered; the server goes on either way.
bool announceReady();
