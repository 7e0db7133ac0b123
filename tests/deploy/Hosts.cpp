// SPDX-License-Identifier: MIT
#include "Hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "Bounds.h"

namespace deploy {

namespace {

using namespace testsupport;

const std::string kIp = "/usr/sbin/ip";
const std::string kNetwork = "10.77.0.";
// Suffix of the bridge's namespace: with process id 4242 the bridge lives in "ss4242-sw", beside
// the hosts' "ss4242-h0", "ss4242-h1" and so on.
const std::string kSwitch = "-sw";

// Runs ip with the arguments; "" when it succeeded, its complaint otherwise.
std::string ip(const std::vector<std::string>& arguments) {
    WorkDir dir;
    Process command(kIp, dir.path(), arguments);
    command.readToEnd(bounded(10s));
    const std::optional<int> status = command.wait(bounded(10s));
    // An empty status, from a command that did not end in time, is unequal to 0 and so counts as a
    // failure too.
    if (status == 0) return "";
    const std::string complaint = command.stderrText();
    // Never empty, even if ip printed nothing: callers take "" to mean success.
    return "ip failed (" + (status ? std::to_string(*status) : std::string("no end")) + "): " + complaint;
}

}  // namespace

// The process id in the prefix keeps namespaces of tests running side by side apart. Members are
// initialised in the order the class declares them, so prefix must be declared ahead of bridge.
Hosts::Hosts(int hosts) : count(hosts), prefix("ss" + std::to_string(::getpid())), bridge(prefix + kSwitch) {
    if (::geteuid() != 0)
        reason = "network namespaces need root";
    else if (::access(kIp.c_str(), X_OK) != 0)
        reason = "ip (iproute2) is not installed";
    else if (!make())
        removeAll();
}

Hosts::~Hosts() { removeAll(); }

// The bridge gets a namespace of its own, so that nothing of the test's
// network is ever seen by the machine's own.
bool Hosts::make() {
    // Each step stores its result in reason, so the first failure ends the work with its complaint
    // kept, and full success leaves reason empty.
    if (!(reason = ip({"netns", "add", bridge})).empty()) return false;
    // Noted only once the namespace exists, so that removeAll deletes what was made and nothing
    // else.
    bridgeMade = true;
    if (!(reason = ip({"-n", bridge, "link", "add", "br0", "type", "bridge"})).empty() ||
        !(reason = ip({"-n", bridge, "link", "set", "br0", "up"})).empty())
        return false;
    for (int host = 0; host < count; ++host) {
        const std::string name = prefix + "-h" + std::to_string(host);
        const std::string port = "p" + std::to_string(host);
        if (!(reason = ip({"netns", "add", name})).empty()) return false;
        // Recorded before the links are set up: if a later step fails, removeAll still finds this
        // namespace.
        namespaces.push_back(name);
        // The order matters: the first step creates both ends of the pair, port in the bridge's
        // namespace and eth0 in the host's, and the others configure them.
        const std::vector<std::vector<std::string>> steps = {
            {"-n", bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name},
            {"-n", bridge, "link", "set", port, "master", "br0", "up"},
            {"-n", name, "addr", "add", address(host) + "/24", "dev", "eth0"},
            {"-n", name, "link", "set", "eth0", "up"},
            {"-n", name, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps)
            if (!(reason = ip(step)).empty()) return false;
    }
    return true;
}

// Deleting a namespace deletes its end of the veth pair, and with it the
// other end on the bridge.
void Hosts::removeAll() {
    // Results are dropped, so the reason make() failed for survives the cleanup. Clearing the
    // records makes a second call, from the destructor, do nothing.
    for (const std::string& name : namespaces) ip({"netns", "delete", name});
    namespaces.clear();
    if (bridgeMade) ip({"netns", "delete", bridge});
    bridgeMade = false;
}

std::string Hosts::address(int host) const {
    return separate() ? kNetwork + std::to_string(host + 1) : "127.0.0.1";
}

std::vector<std::string> Hosts::launcher(int host) const {
    if (!separate()) return {};
    return {kIp, "netns", "exec", namespaces.at(static_cast<std::size_t>(host))};
}

std::string Hosts::wrapped(int host, const std::string& binary) const {
    if (!separate()) return binary;
    const std::string dir = scripts.file("h" + std::to_string(host));
    std::filesystem::create_directories(dir);
    const std::string script = dir + "/" + std::filesystem::path(binary).filename().string();
    // Written once: a shell reads its script as it goes, so rewriting one
    // that runs would break it.
    if (std::filesystem::exists(script)) return script;
    // Both exec and "ip netns exec" replace the running program instead of starting a child, so a
    // signal sent to the script's process reaches binary itself.
    std::string command = "#!/bin/sh\nexec";
    for (const std::string& word : launcher(host)) command += " " + word;
    writeFile(script, command + " " + binary + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

void Hosts::runOn(int host, const std::function<void()>& body) const {
    if (!separate()) {
        body();
        return;
    }
    const std::string path = "/var/run/netns/" + namespaces.at(static_cast<std::size_t>(host));
    // A thread of its own keeps the caller in its namespace. The join lets the lambda capture by
    // reference, but an exception leaving body here would terminate the process.
    std::thread inside([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves this thread alone.
        const bool moved = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (moved)
            body();
        else
            ADD_FAILURE() << "cannot enter " << path << ": " << std::strerror(errno);
    });
    inside.join();
}

}  // namespace deploy
