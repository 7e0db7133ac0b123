// SPDX-License-Identifier: MIT
// The exit status both programs share beyond 0.
#pragma once

// The exit status of both programs after a failure they handle.
constexpr int kFailureStatus = 255;
