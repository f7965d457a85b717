// The peer id from the first usable hardware address, on scripted interface
// tables and on the machine's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/device_facts.h"
#include "platform/log.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEPeerid.h"
#include "qe_framework/QEPeerid_test_hooks.h"

namespace {

using Links = std::vector<QE_PEERID_LINK>;

// Replaces the interface table with a scripted one. Setting a source also drops an id made
// earlier, so one test can go through several tables in a row.
class PeeridTest : public ::testing::Test {
  protected:
    // The link source and the device facts are global; left in place, they would decide the ids of
    // later tests.
    void TearDown() override {
        qe_peerid_set_link_source_for_test(nullptr);
        device_facts_reset();
    }
    // The callback keeps its own copy of the links, as it is called long after the argument is
    // gone. When unreadable it reports failure and leaves the output untouched.
    static void script(Links links, bool readable = true) {
        qe_peerid_set_link_source_for_test([links, readable](Links* out) {
            if (readable) *out = links;
            return readable;
        });
    }
};

TEST_F(PeeridTest, FirstUsableAddressMakesTheId) {
    const std::vector<uint8_t> lo = {0, 0, 0, 0, 0, 0};
    // Begins with a zero byte but is usable: an address is passed over only if its first three
    // bytes are all zero, as in zeroVendor below.
    const std::vector<uint8_t> wifi = {0x00, 0x1E, 0xC2, 0x12, 0x34, 0x56};
    const std::vector<uint8_t> vmHost = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};
    const std::vector<uint8_t> zeroVendor = {0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
    const std::vector<uint8_t> other = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54};
    const std::vector<uint8_t> tunnel = {0x0a, 0x00, 0x00, 0x01};  // not six bytes
    // In a link the flag marks a loopback, which is skipped whatever its address looks like. The
    // first link left over supplies twelve upper-case hex digits, and "003V" brings the id to 16
    // characters. With no link left, twelve X take the place of the digits.
    struct Row {
        const char* what;
        Links links;
        bool readable;
        const char* id;
    } rows[] = {
        {"wifi after loopback", {{"lo", true, lo}, {"wlan0", false, wifi}}, true, "001EC2123456003V"},
        {"host adapter skipped", {{"vmnet1", false, vmHost}, {"eth0", false, other}}, true, "FEDCBA987654003V"},
        {"loopback with a real-looking address",
         {{"lo", true, other}, {"eth0", false, wifi}},
         true,
         "001EC2123456003V"},
        {"only zero and host adapter",
         {{"eth0", false, zeroVendor}, {"vmnet1", false, vmHost}},
         true,
         "XXXXXXXXXXXX003V"},
        {"short address only", {{"tun0", false, tunnel}}, true, "XXXXXXXXXXXX003V"},
        {"empty table", {}, true, "XXXXXXXXXXXX003V"},
        {"unreadable table", {{"eth0", false, wifi}}, false, "XXXXXXXXXXXX003V"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        script(r.links, r.readable);
        const std::string id = qe_peerid_make();
        EXPECT_EQ(id, r.id);
        // The public entry point must give the same id as the function behind it.
        EXPECT_EQ(QECommonKits::getPeerid(), id);
    }
}

TEST_F(PeeridTest, HiddenAddressesGiveTheFallback) {
    script({{"eth0", false, {0x00, 0x1E, 0xC2, 0x12, 0x34, 0x56}}});
    // The table still lists a good address; the device setting alone withholds it.
    device_facts_set_hwaddr_readable(0);
    EXPECT_FALSE(qe_peerid_hardware_address().has_value());
    EXPECT_EQ(qe_peerid_make(), "XXXXXXXXXXXX003V");
}

TEST_F(PeeridTest, IdIsMadeOnceAndAMissingAddressIsSearchedAgain) {
    script({{"eth0", false, {0x00, 0x1E, 0xC2, 0x12, 0x34, 0x56}}});
    // The counter runs on across tests, so only differences from this value mean anything.
    const uint64_t reads = qe_peerid_table_reads_for_test();
    EXPECT_EQ(qe_peerid_make(), "001EC2123456003V");
    EXPECT_EQ(qe_peerid_make(), "001EC2123456003V");
    EXPECT_TRUE(qe_peerid_hardware_address().has_value());
    // Three calls cost one read: an address that was found is kept and serves both functions.
    EXPECT_EQ(qe_peerid_table_reads_for_test(), reads + 1);

    script({});
    EXPECT_FALSE(qe_peerid_hardware_address().has_value());
    EXPECT_FALSE(qe_peerid_hardware_address().has_value());
    // One read from before plus one for each of the two failed searches. A failure is not
    // remembered, so an interface that comes up later can still be found.
    EXPECT_EQ(qe_peerid_table_reads_for_test(), reads + 3) << "no address is not cached";
    EXPECT_EQ(qe_peerid_make(), "XXXXXXXXXXXX003V");
    EXPECT_EQ(qe_peerid_make(), "XXXXXXXXXXXX003V");
}

TEST_F(PeeridTest, MachineTableGivesAWellFormedId) {
    qe_peerid_set_link_source_for_test(nullptr);
    const std::string id = qe_peerid_make();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.substr(12), "003V");
    // The machine may have no usable address, and X is no hex digit, so the digit check is left
    // out for the fallback.
    const bool fallback = id == "XXXXXXXXXXXX003V";
    for (size_t i = 0; i < 12 && !fallback; ++i) {
        const char c = id[i];
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    }
    // Holds for both outcomes: an all-zero start and the host adapter's address are skipped, and
    // the fallback has neither.
    EXPECT_NE(id.substr(0, 6), "000000");
    EXPECT_NE(id.substr(0, 12), "005056C00001");
}

TEST_F(PeeridTest, HexTextStopsAtTheOutputSize) {
    const uint8_t bytes[] = {0x00, 0x9f, 0xA0, 0xff};
    // One place more than the eight digits need; the filler shows whether anything is written past
    // the given size.
    char out[9];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(qe_peerid_hex_text(bytes, 4, out, 8), 0);
    EXPECT_EQ(std::string(out, 9), "009FA0FF#") << "no terminator";
    std::fill(std::begin(out), std::end(out), '#');
    // The size counts characters, not bytes, so three of them cut the second byte in half: "00"
    // and then only the 9 of 9f.
    qe_peerid_hex_text(bytes, 4, out, 3);
    EXPECT_EQ(std::string(out, 4), "009#");
}

// Collects log lines through keep, so it has to be emptied before the sink goes in.
std::vector<std::string> g_lines;
void keep(int32_t, const char* module, const char* message, void*) {
    g_lines.push_back(std::string(module) + ": " + message);
}

TEST_F(PeeridTest, SocketHelpersOpenNonBlockingAndReportOnlyToTheLog) {
    const int32_t level = log_get_level();
    log_set_level(LOG_LEVEL_DEBUG);
    log_set_sink(keep, nullptr);
    g_lines.clear();
    testing::internal::CaptureStdout();
    // A value the call would not produce, so the later checks show that it was written in both
    // outcomes.
    int fd = -5;
    const int status = qe_peerid_open_socket(AF_INET, SOCK_DGRAM, 0, &fd);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Undone before the first ASSERT, which would leave the test early and keep the sink
    // installed.
    log_set_sink(nullptr, nullptr);
    log_set_level(level);
    ASSERT_EQ(status, 0);
    ASSERT_GT(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_EQ(qe_peerid_close_socket(fd), 0);
    // Asking about a closed descriptor fails, which proves the close took effect. The variable
    // still holds the old number, needed for the log text below.
    EXPECT_EQ(fcntl(fd, F_GETFL, 0), -1) << "closed";
    EXPECT_EQ(printed, "");
    // The sink was already removed when the socket was closed, so only the line from opening can
    // be here.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "qe_peerid: success to create socket(id:" + std::to_string(fd) + ")");

    fd = -5;
    // A failure comes back as the errno value itself, and the output becomes -1 instead of keeping
    // what the caller had in it.
    EXPECT_EQ(qe_peerid_open_socket(-1, SOCK_DGRAM, 0, &fd), EAFNOSUPPORT);
    EXPECT_EQ(fd, -1);
}

}  // namespace
