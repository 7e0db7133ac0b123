// SPDX-License-Identifier: MIT
// Test hosts: network namespaces that the test makes itself, each joined by
// a veth pair to one bridge in a namespace of its own, with one address of
// 10.77.0.0/24, a range that exists only inside those namespaces. Where no
// namespace can be made, every host is loopback, and the hosts differ only
// by their ports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Process.h"

namespace deploy {

class Hosts {
public:
    explicit Hosts(int count);
    // Stops nothing: whoever started a process on a host stops it, before.
    ~Hosts();
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    // True for namespaces; false for loopback, with the reason.
    bool separate() const { return reason.empty(); }
    const std::string& whyLoopback() const { return reason; }

    // The address other hosts reach the host at.
    std::string address(int host) const;
    // The address a server on the host binds: every address inside its own
    // namespace, which are its loopback and its link; loopback otherwise.
    std::string bindAddress() const { return separate() ? "0.0.0.0" : "127.0.0.1"; }
    // What runs a command on the host, to put before it.
    std::vector<std::string> launcher(int host) const;
    // A script that runs binary on the host with the arguments it is given,
    // named like binary, for fixtures that take a binary's path.
    std::string wrapped(int host, const std::string& binary) const;
    // Runs body on a thread inside the host's namespace, so that every
    // connection it makes starts there.
    void runOn(int host, const std::function<void()>& body) const;

private:
    bool make();
    void removeAll();

    int count;
    std::string prefix;
    std::string bridge;
    bool bridgeMade = false;
    std::vector<std::string> namespaces;
    std::string reason;
    testsupport::WorkDir scripts;
};

}  // namespace deploy
