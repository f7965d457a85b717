// The nimbera-share command against the share fake on 127.0.0.x: it finds the
// hosts (by SSDP, or by the real engine's scan of the fake's addresses only),
// lists their folders and downloads a file through the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/detect/share_host_fake.h"
#include "common/test_util.h"

namespace {

// Gives the same bytes on every run, starting 0, 221, 187: for index 1, 7919 >> 3 is 989, and its
// low byte is 221. The sequence repeats after 2,048 bytes.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7919) >> 3);
    return v;
}

class WirelessShareCommandE2E : public ::testing::Test {
  protected:
    // A failed assertion here also keeps the test body from running. File content and port must be
    // settled before host() is called, as it writes both into the listing.
    void SetUp() override {
        root = dir.path() + "/share";
        download = dir.path() + "/download";
        for (const std::string& d : {root, download}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        content = pattern(300000);
        // The stream is a temporary that closes at the end of the statement, so the whole file is
        // on disk before a host serves it.
        std::ofstream(root + "/clip.mp4", std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        port = test_util::free_port();
        ASSERT_GT(port, 0);
    }
    // All hosts share one port and differ by address, which lets a single scan range cover them.
    // The root listing holds one folder and one file, the "2 entries" counted later, and its size
    // field must equal the length of the served file.
    nlohmann::json host(const std::string& address, const std::string& name, const std::string& ssdp) const {
        const std::string base = "http://" + address + ":" + std::to_string(port) + "/";
        const std::string listing = "<files><dir name=\"Films\" prop=\"2\"/><file name=\"clip.mp4\" size=\"" +
                                    std::to_string(content.size()) + "\" cid=\"" + std::string(40, 'A') + "\" url=\"" +
                                    base + "clip.mp4\"/></files>";
        return {{"address", address},
                {"description", "version=2.0&" + name + ";file_num=1;password=0;"},
                {"ssdp", ssdp},
                {"root", root},
                {"folders", {{"/", listing}}}};
    }
    // The time limit ends a hanging program instead of the test run, and error output is merged
    // into the captured text so that failures show it.
    std::string command(const std::string& options) const {
        return "timeout 600 " + std::string(NIMBERA_BINARY_DIR) + "/tools/nimbera-share " + options + " -d " +
               download + " --data-dir " + dir.path() + "/data --set ptl_setting.bind_addr=127.0.0.1" +
               " --set ptl_setting.tcp_port=0 --set ptl_setting.udp_port=0 2>&1";
    }

    test_util::TempDir dir;
    std::string root, download;
    std::vector<uint8_t> content;
    int port = 0;
};

TEST_F(WirelessShareCommandE2E, FindsTheHostListsItsFolderAndDownloadsAFile) {
    sharetest::ShareHosts hosts(dir.path(), {{"port", port}, {"hosts", {host("127.0.0.2", "Alpha", "normal")}}});
    ASSERT_TRUE(hosts.ready());
    // Starts as a failure, so a status that was never filled in cannot pass for success.
    int status = -1;
    const std::string out = test_util::capture(
        command("--ssdp 127.0.0.1:" + std::to_string(hosts.ssdpPort) + " --wait 2 --get clip.mp4"), &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("host 0: 127.0.0.2:" + std::to_string(port) + " \"Alpha\" files=1")) << out;
    EXPECT_NE(std::string::npos, out.find("dir  Films")) << out;
    EXPECT_NE(std::string::npos, out.find("file clip.mp4 300000")) << out;
    EXPECT_NE(std::string::npos, out.find("downloaded " + download + "/clip.mp4")) << out;
    // Compares the bytes as well, since the printed line alone would not show a damaged download.
    EXPECT_EQ(content, test_util::read_file(download + "/clip.mp4"));
}

TEST_F(WirelessShareCommandE2E, WithoutSsdpAnswersTheEnginesScanFindsTheHosts) {
    sharetest::ShareHosts hosts(
        dir.path(),
        {{"port", port}, {"hosts", {host("127.0.0.2", "Alpha", "none"), host("127.0.0.3", "Beta", "none")}}});
    ASSERT_TRUE(hosts.ready());
    int status = -1;
    // The range is limited to the two fake addresses, so the scan asks no other machine.
    const std::string out =
        test_util::capture(command("--ssdp 127.0.0.1:" + std::to_string(hosts.ssdpPort) +
                                   " --wait 0.5 --scan 127.0.0.2-127.0.0.3:" + std::to_string(port)),
                           &status);
    EXPECT_EQ(0, status) << out;
    // No host answered the discovery: both come from the engine's scan.
    EXPECT_NE(std::string::npos, out.find("127.0.0.2:" + std::to_string(port) + " \"Alpha\" files=1")) << out;
    // The searched text leaves out the host's index, so the test holds whichever host the scan
    // finds first.
    EXPECT_NE(std::string::npos, out.find("127.0.0.3:" + std::to_string(port) + " \"Beta\" files=1")) << out;
    size_t folders = 0;
    // Counts the listing line once per host, moving one character past each match so that the same
    // one is not found again.
    for (size_t at = out.find("folder /: 2 entries"); at != std::string::npos;
         at = out.find("folder /: 2 entries", at + 1))
        ++folders;
    EXPECT_EQ(2u, folders) << out;
    // One request per host means that finding it by the scan and listing its folder do not ask for
    // its information twice.
    EXPECT_EQ(1u, hosts.requests("127.0.0.2", "/qe_server_info").size());
    EXPECT_EQ(1u, hosts.requests("127.0.0.3", "/qe_server_info").size());
}

}  // namespace
