// SPDX-License-Identifier: MIT
// The largest payload one message carries, and one byte more, through the
// real server. About 2 GB of memory on each side, so it runs with the long
// tests only.
#include <gtest/gtest.h>
#include <signal.h>

#include "ClientHarness.h"
#include "LogLines.h"
#include "ServerProcess.h"

#ifdef SERVER_BINARY

namespace {

using namespace clienttest;
using namespace testsupport;

TEST(ClientAtTheFrameLimit, SendsTheLargestMessageAndRefusesOneByteMore) {
    WorkDir serverDir;
    giveServerKeys(serverDir);
    int port = freePort();
    ServerProcess running(serverDir, port);
    ASSERT_TRUE(running.ready());
    Process& server = running.process();

    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path());
    // 2147.483631 MB is exactly the limit of 2,147,483,631 bytes; the next
    // millionth of a megabyte is one byte over it.
    client.write(withPort("127.0.0.1\n{port}\ntest\n2147.483631\ntest\n2147.483632\n0\nexit\n", port));
    std::string output = client.readToEnd(600s);
    EXPECT_EQ(client.wait(60s), 0);
    EXPECT_TRUE(
        matchesTranscript(output, std::string(kConnectedStart) +
                                      "> Size in MB: Data generated, commencing transfer\nData sent\n"
                                      "Transferred 2147.48 MB  in {num} seconds\nData rate: {num} MB/s\n"
                                      "> Size in MB: Size too large: one message holds at most "
                                      "2147.483631 MB\nSize in MB: Data generated, commencing transfer\n"
                                      "Data sent\nTransferred 0 MB  in {num} seconds\nData rate: 0 MB/s\n"
                                      "> Exiting\nSocket closed\n"));
    EXPECT_TRUE(server.expect(loglines::receivedBytes(2147483631) + "\n", 60s));
    EXPECT_TRUE(server.expect(loglines::receivedBytes(0) + "\n", 60s));
    server.signal(SIGINT);
    server.wait(10s);
}

}  // namespace

#endif
