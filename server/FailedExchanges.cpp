// SPDX-License-Identifier: MIT
#include "FailedExchanges.h"

#include "Log.h"
#include "ServerFiles.h"

namespace {

using Cause = FailedExchanges::Cause;

// Each completes "TCP: Refusing connections: " and "TCP: Refused N
// connections: ".
std::string causeText(Cause cause) {
    switch (cause) {
        case Cause::clientLeft:
            return "the client left during the key exchange";
        case Cause::deadline:
            return "the key exchange was not done 10 s after the accept";
        case Cause::broken:
            return "the client broke the key exchange's format";
        case Cause::blockDoesNotUnwrap:
            return "a session-key block that does not unwrap under the server's key";
        case Cause::notWatched:
            return "the loop could not watch the connection";
        case Cause::unlisted:
            return std::string("refused by the allow-list ") + kAuthorizedClientsFile;
        case Cause::replayed:
            return "a replayed session key";
        // count is the number of causes and not a cause itself: it sizes the array of bursts, and
        // the constructor stops before it, so its empty text starts no line.
        case Cause::count:
            break;
    }
    return "";
}

}  // namespace

FailedExchanges::FailedExchanges(EventLoop& loop) {
    // The enumerators run from 0 without gaps, so a cause's value is the index of its burst, which
    // the three refusal methods rely on: deadline is 1 and finds its burst at bursts[1].
    for (std::size_t i = 0; i < bursts.size(); ++i)
        bursts[i] = std::make_unique<TimedBurst>(loop, causeText(static_cast<Cause>(i)));
}

void FailedExchanges::failed(Cause cause) { bursts[static_cast<std::size_t>(cause)]->refused(); }

void FailedExchanges::refusedUnlisted(const std::string& fingerprint, const std::string& reason) {
    // refused() runs for every refusal, so each one is counted; its result only decides whether
    // this client is named in a line too.
    if (bursts[static_cast<std::size_t>(Cause::unlisted)]->refused())
        logLine("TCP: Refused client " + fingerprint + ": " + reason);
}

void FailedExchanges::refusedReplay(const std::string& fingerprint) {
    if (bursts[static_cast<std::size_t>(Cause::replayed)]->refused())
        logLine("TCP: Refused a replayed session key from client " + fingerprint);
}

// Goes through the bursts of all causes, those without a refusal included.
void FailedExchanges::finish() {
    for (auto& burst : bursts) burst->finish();
}
