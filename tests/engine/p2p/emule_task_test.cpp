// eMule tasks through the engine API, end to end on 127.0.0.1: a fake eD2k
// server (login, server.met, TCP and UDP source queries) names the peer, a
// fake eMule peer serves the file, and the task downloads it with every part
// checked by MD4; and the server's faults (a closed connection, a wrong
// protocol byte, an oversized packet, a close right after the login) leave a
// running task and paced reconnects; a UDP source answer from another port
// is not taken.
#include <arpa/inet.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>
#include <memory>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/http_test_util.h"
#include "engine/manager/oz_api.h"
#include "engine/p2p/dk_test_util.h"
#include "engine/p2p/emule_server.h"
#include "engine/p2p/emule_server_test_hooks.h"
#include "engine/p2p/emule_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

using namespace emuletest;
using kerneltest::run_output;

// Runs the engine in this process against fake servers, peers and hubs that are child processes,
// and judges it by the downloaded file, the task status and the logs the fakes write. A typical
// test makes a file and its link, starts the fakes, puts their ports into the settings, and then
// calls start_task and wait_end. Settings go in before start_task because that call also
// initialises the engine. The fixture's temporary directory holds the served file, the logs,
// server.met and the downloads. Tests that need the engine's internal state read it through
// on_engine_thread.
std::string g_data_dir;
// The path source is a plain function without a context argument, which is why the directory sits
// in a global. The returned pointer holds until g_data_dir is assigned again, and prepare does
// that while no engine runs.
const char* data_dir() { return g_data_dir.c_str(); }

// Upper-case digits, as used in the link. The logs of the fakes are in lower case, so a comparison
// with them has to convert first.
std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (uint8_t x : b) {
        out += d[x >> 4];
        out += d[x & 15];
    }
    return out;
}

// Takes two digits at a time and drops an odd last one: "0aff1" gives 0x0A, 0xFF. A pair that does
// not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// SetUp prepares settings but starts no engine, which leaves each test room to change them first.
// TearDown also cleans up after a test that stopped at a failed assertion with its engine still
// running.
class EmuleTaskE2E : public ::testing::Test {
  protected:
    void SetUp() override { prepare(); }

    // The engine's settings for a start: loopback only, every hub on a
    // closed port, no Kad and no service hubs.
    void prepare() {
        g_data_dir = dir_.path();
        emule_server_set_path_source(data_dir);
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_settings());
        // A port picked at run time in place of the default 4661, so that another process holding
        // the default does not disturb the test.
        settings_set_int("emule.udp_socket_port", test_util::free_port());
        settings_set_bool("emule.enable_kad", 0);
        settings_set_bool("emule.enable_p2sp", 0);
        // A configured server from an earlier round is cleared here; a test that wants one sets
        // both keys after prepare.
        settings_set_str("emule.server_ip", "");
        settings_set_int("emule.server_port", 0);
    }
    void TearDown() override {
        // Tests that already called end_engine skip this, since a second oz_uninit would be
        // checked for 0 as well.
        if (oz_is_running() == 1) end_engine();
        emule_server_set_path_source(nullptr);
        // The bound is shared by the whole process, so a test that shortened it must not pass it
        // on to the next.
        emule_server_test_set_short_session_ms(EMULE_SERVER_SHORT_SESSION_MS);
    }

    // The file the peer serves and its ed2k link.
    void make_file(uint64_t size) {
        content_ = kerneltest::pattern(size);
        src_ = dir_.file("served.bin");
        test_util::write_file(src_, content_);
        // The hash comes from a separate Python script, so the engine's own hashing is not
        // compared with itself. Of the script's output just the line starting with "ed2k " is
        // used, and its 32 digits become 16 bytes.
        std::istringstream lines(
            run_output("/usr/bin/python3 " NIMBERA_SOURCE_DIR "/tests/engine/p2p/ed2k_hash_oracle.py '" + src_ + "'"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("ed2k ", 0) == 0) ed2k_ = unhex(line.substr(5));
        ASSERT_EQ(16u, ed2k_.size());
        // The link's name differs from that of the served file, so the download appears as
        // dl/got.bin and cannot be confused with the source.
        link_ = "ed2k://|file|got.bin|" + std::to_string(size) + "|" + hex(ed2k_) + "|/";
        ::mkdir(dir_.file("dl").c_str(), 0755);
    }

    // A server.met naming one server with these UDP flags.
    void write_met(uint16_t port, uint32_t udp_flags) {
        std::string met;
        auto u8 = [&](uint8_t v) { met.push_back(static_cast<char>(v)); };
        // Built from u8 low byte first, so the file comes out little-endian on any host: 4662
        // (0x1236) is written as 36 12.
        auto u16 = [&](uint16_t v) { u8(v & 0xFF), u8(v >> 8); };
        auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        u8(0xE0);
        u32(1);
        // The address is stored in network order: on a little-endian host htonl gives 0x0100007F,
        // which u32 writes as 7F 00 00 01.
        u32(htonl(INADDR_LOOPBACK));
        u16(port);
        // The number of tags that follow. It has to match the two written below, or a reader would
        // stop early or run past the end.
        u32(2);
        // A tag is its type, the length of its name, the name and the value: type 2 is a string
        // with a 16-bit length of its own, here 4 for "fake"; type 3 below is a 32-bit number.
        u8(2), u16(1), u8(1), u16(4), met += "fake";  // name
        u8(3), u16(1), u8(0x92), u32(udp_flags);      // UDP flags
        test_util::write_file(dir_.file("server.met"), met.data(), met.size());
    }

    // Needs make_file first, because src_ is passed to the script. The result must be kept in a
    // local variable: the child is killed when the object goes.
    ChildServer start_peer() {
        return ChildServer({"/usr/bin/python3", fake("emule_peer_fake.py"), src_, dir_.file("peer.log"), "seeder"});
    }
    // The modes are handed to the script as extra arguments after the log path, and an empty list
    // leaves it at its default behaviour.
    ChildServer start_server(std::vector<std::string> modes) {
        std::vector<std::string> argv = {"/usr/bin/python3", fake("ed2k_server_fake.py"), dir_.file("server.log")};
        argv.insert(argv.end(), modes.begin(), modes.end());
        return ChildServer(argv);
    }
    std::string server_log() { return test_util::read_text(dir_.file("server.log")); }

    // Uses EXPECT and not ASSERT, since a fatal assertion can only return from a void function. If
    // creation fails the id stays 0 and the caller's status check reports it too.
    uint32_t start_task() {
        EXPECT_EQ(0, oz_init(nullptr));
        uint32_t id = 0;
        const std::string dl = dir_.file("dl");
        EXPECT_EQ(0, oz_create_emule_task(link_.c_str(), static_cast<uint32_t>(link_.size()), dl.c_str(),
                                          static_cast<uint32_t>(dl.size()), nullptr, 0, &id));
        EXPECT_EQ(0, oz_start_task(id));
        return id;
    }

    // Every task deleted (the engine stops only without tasks), then the engine stopped.
    void end_engine() {
        uint32_t ids[16];
        // In: the room in ids. Out: the number of tasks filled in, which bounds the loop.
        uint32_t n = 16;
        if (oz_get_all_task_ids(&n, ids) == 0) {
            for (uint32_t i = 0; i < n; ++i) {
                // The result is ignored because the task may have ended already or never have been
                // started; the delete after it is what must succeed.
                oz_stop_task(ids[i]);
                EXPECT_EQ(0, oz_delete_task(ids[i]));
            }
        }
        EXPECT_EQ(0, oz_uninit());
    }

    // The task's status once it has ended, or its last status at the limit.
    OZ_TASK_STATUS wait_end(uint32_t id, std::chrono::seconds limit) {
        // Zeroed, so that the caller sees status 0 if no query ever fills it. Status 1 is a
        // running task, 3 a finished one and 4 the other end.
        OZ_TASK_STATUS st{};
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            oz_get_task_info(id, &st);
            if (st.status == 3 || st.status == 4) break;
            std::this_thread::sleep_for(50ms);
        }
        return st;
    }

    test_util::TempDir dir_;
    std::vector<uint8_t> content_, ed2k_;
    std::string src_, link_;
};

TEST_F(EmuleTaskE2E, ALinkDownloadsFromThePeerThatTheConfiguredServerNamesE2E) {
    make_file(700000);
    ChildServer peer = start_peer();
    ASSERT_NE(0, peer.port());
    ChildServer server = start_server({"source=127.0.0.1:" + std::to_string(peer.port())});
    ASSERT_NE(0, server.port());
    settings_set_str("emule.server_ip", "127.0.0.1");
    settings_set_int("emule.server_port", server.port());
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 30s);
    ASSERT_EQ(3u, st.status) << "failure " << st.failure_code << "\n" << server_log();
    EXPECT_EQ(content_, test_util::read_file(dir_.file("dl/got.bin")));
    const std::string log = server_log();
    // The comma matters: without it the text would also match longer opcodes such as 148.
    EXPECT_GE(count(log, "\"op\": 1,"), 1u) << log;  // the login
    // The source query carries the hash and the 32-bit size.
    std::vector<uint8_t> query = ed2k_;
    // Low byte first: 700000 is 0x000AAE60 and becomes 60 AE 0A 00 after the 16 hash bytes.
    for (int i = 0; i < 4; ++i) query.push_back(static_cast<uint8_t>(700000 >> (8 * i)));
    std::string want = hex(query);
    for (char& c : want) c = static_cast<char>(std::tolower(c));
    EXPECT_NE(std::string::npos, log.find("\"op\": 25, \"hex\": \"" + want + "\"")) << log;
    // The configured server is not listed: no UDP query goes to it.
    EXPECT_EQ(0u, count(log, "\"via\": \"udp\"")) << log;
}

TEST_F(EmuleTaskE2E, AServerFromServerMetIsAskedOverUdpAndItsAnswerIsASourceE2E) {
    make_file(300000);
    ChildServer peer = start_peer();
    ASSERT_NE(0, peer.port());
    // The TCP login is never answered: the source comes over UDP.
    ChildServer server = start_server({"source=127.0.0.1:" + std::to_string(peer.port()), "udp_only"});
    ASSERT_NE(0, server.port());
    // Lists the server with the flag for the newer source query, which is expected below as opcode
    // 148 (0x94) under protocol byte 227 (0xE3). No server is configured in the settings, so
    // server.met is where this one is found.
    write_met(server.port(), 0x20);
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 30s);
    ASSERT_EQ(3u, st.status) << "failure " << st.failure_code << "\n" << server_log();
    EXPECT_EQ(content_, test_util::read_file(dir_.file("dl/got.bin")));
    const std::string log = server_log();
    EXPECT_GE(count(log, "\"via\": \"udp\", \"p\": 227, \"op\": 148"), 1u) << log;  // get sources 2
}

TEST_F(EmuleTaskE2E, AUdpSourceAnswerFromAnotherPortIsNotTakenE2E) {
    make_file(300000);
    ChildServer peer = start_peer();
    ASSERT_NE(0, peer.port());
    // The listed server answers with no source; the test's answer names the peer.
    ChildServer server = start_server({"udp_only"});
    ASSERT_NE(0, server.port());
    write_met(server.port(), 0x20);
    const uint32_t id = start_task();
    // prepare chose the port at run time, so it is read back to know where to send the forged
    // answer.
    int32_t udp_port = 0;
    ASSERT_EQ(0, settings_get_int("emule.udp_socket_port", &udp_port));
    // The server was asked over UDP (and answered).
    for (int i = 0; i < 200 && count(server_log(), "\"via\": \"udp\"") == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(count(server_log(), "\"via\": \"udp\""), 1u) << server_log();
    // The layout of a genuine answer: protocol byte and opcode, file hash, number of sources, then
    // address and port. It must be well formed, or the engine would drop it for its form and the
    // sender's port would go untested.
    std::string answer = "\xE3\x9B";
    answer += std::string(ed2k_.begin(), ed2k_.end());
    answer += '\x01';
    // The explicit length keeps the two zero bytes; built from a plain C string it would end after
    // 7F.
    answer += std::string("\x7F\x00\x00\x01", 4);
    // The port goes low byte first, so 4662 would be sent as 36 12.
    answer += static_cast<char>(peer.port() & 0xFF);
    answer += static_cast<char>(peer.port() >> 8);
    dktest::UdpPeer other;  // another local port
    // Sent three times, as one datagram may be lost, with a second after each for the engine to
    // act on it if it wrongly would.
    for (int i = 0; i < 3; ++i) {
        other.send(static_cast<uint16_t>(udp_port), answer);
        std::this_thread::sleep_for(1s);
    }
    OZ_TASK_STATUS st{};
    ASSERT_EQ(0, oz_get_task_info(id, &st));
    EXPECT_EQ(1u, st.status);
    // The running status alone would not prove much, since a contacted peer may still be serving.
    // The peer's empty log shows that nobody connected.
    EXPECT_EQ("", test_util::read_text(dir_.file("peer.log"))) << "the named peer was contacted";
}

TEST_F(EmuleTaskE2E, ServerFaultsCloseTheConnectionAndReconnectsArePacedE2E) {
    make_file(100000);
    // close_after_login=0: logged in and closed at once, which counts as a failure.
    for (const char* mode : {"refuse", "badproto", "bigpacket", "close_after_login=0"}) {
        SCOPED_TRACE(mode);
        ChildServer server = start_server({mode});
        ASSERT_NE(0, server.port());
        // The previous round ended its engine, so the settings are set up afresh for the next
        // start. The server's address and port must follow, because prepare clears them.
        prepare();
        settings_set_str("emule.server_ip", "127.0.0.1");
        settings_set_int("emule.server_port", server.port());
        const uint32_t id = start_task();
        // With pauses of 1 s and then 2 s the connects fall at about 0 s, 1 s and 3 s. After 2.5 s
        // two are due, and the limit of three leaves some slack.
        std::this_thread::sleep_for(2500ms);
        OZ_TASK_STATUS st{};
        ASSERT_EQ(0, oz_get_task_info(id, &st));
        EXPECT_EQ(1u, st.status);
        const std::string log = server_log();
        // The first round, then rounds 1 s and 2 s later: never a tight loop.
        const size_t connects = count(log, "\"event\": \"connected\"");
        EXPECT_GE(connects, 2u) << log;
        EXPECT_LE(connects, 3u) << log;
        if (std::string(mode).rfind("close_after_login", 0) == 0) {
            // Two logins within the paced connects show that a login by itself does not reset the
            // pause when the session ends at once.
            EXPECT_GE(count(log, "logged_in"), 2u) << log;
        }
        end_engine();
        // Every round logs to the same path, so an old log would add its connects to the next
        // count.
        std::remove(dir_.file("server.log").c_str());
    }
}

TEST_F(EmuleTaskE2E, ASessionThatOutlastsTheBoundEndsThePauseE2E) {
    make_file(100000);
    // Sessions of 0.4 s against a bound of 0.2 s: each counts as a login, so
    // the next connect follows at once, again and again.
    emule_server_test_set_short_session_ms(200);
    // Without a pause, 2.5 s holds 2.5 / 0.4 = 6.25 sessions, so at most seven connects are
    // possible. The lower bound of four is one more than failure pacing could reach.
    ChildServer server = start_server({"close_after_login=0.4"});
    ASSERT_NE(0, server.port());
    settings_set_str("emule.server_ip", "127.0.0.1");
    settings_set_int("emule.server_port", server.port());
    const uint32_t id = start_task();
    std::this_thread::sleep_for(2500ms);
    OZ_TASK_STATUS st{};
    ASSERT_EQ(0, oz_get_task_info(id, &st));
    EXPECT_EQ(1u, st.status);
    const std::string log = server_log();
    // Paced as failures they would be 3 at most (0 s, 1 s, 3 s).
    EXPECT_GE(count(log, "logged_in"), 4u) << log;
    EXPECT_LE(count(log, "\"event\": \"connected\""), 7u) << log;
}

}  // namespace

namespace {

// The same set-up for the quick cases: no peer and no server.
class EmuleTask : public EmuleTaskE2E {};

TEST_F(EmuleTask, CreationRefusesAMissingFolderABadLinkAndASecondStartedTaskOfTheFile) {
    make_file(1000);
    ASSERT_EQ(0, oz_init(nullptr));
    uint32_t id = 0;
    const std::string dl = dir_.file("dl");
    const std::string missing = dir_.file("missing");
    const std::string bad = "ed2k://|file|x|10|nothex|/";
    // Each call writes to the same id, which is why the first task's id is copied before the next
    // create.
    auto create = [&](const std::string& link, const std::string& dir) {
        return oz_create_emule_task(link.c_str(), static_cast<uint32_t>(link.size()), dir.c_str(),
                                    static_cast<uint32_t>(dir.size()), nullptr, 0, &id);
    };
    EXPECT_EQ(4201, create(link_, missing));
    EXPECT_EQ(20482, create(bad, dl));
    // A created task that never started does not block a second one.
    uint32_t first = 0;
    ASSERT_EQ(0, create(link_, dl));
    first = id;
    ASSERT_EQ(0, create(link_, dl));
    const uint32_t second = id;
    ASSERT_EQ(0, oz_delete_task(second));
    ASSERT_EQ(0, oz_start_task(first));
    // The same link was accepted a moment ago; what changed is that the first task is now started.
    EXPECT_EQ(4216, create(link_, dl));
    // Stopped, it no longer blocks.
    ASSERT_EQ(0, oz_stop_task(first));
    EXPECT_EQ(0, create(link_, dl));
}

TEST_F(EmuleTask, AFinishedFileSucceedsAtStartWithoutAnyTraffic) {
    make_file(5000);
    // The complete file is in place under the link's name before the task exists, so the task has
    // to recognise it by its content.
    test_util::write_file(dir_.file("dl/got.bin"), content_);
    ChildServer server = start_server({});
    ASSERT_NE(0, server.port());
    write_met(server.port(), 0x20);
    settings_set_bool("emule.enable_server", 0);
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 5s);
    EXPECT_EQ(3u, st.status);
    EXPECT_EQ(5000u, st.received_size);
    // A query sent just before the task ended would need a moment to reach the server's log, so
    // the check for silence waits a little.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ("", server_log());
}

TEST_F(EmuleTask, TheFileNameComesWithoutItsSuffixAndASmallBufferIsTold) {
    make_file(5000);
    const uint32_t id = start_task();
    char name[64];
    // One short: "got.bin" has 7 characters and needs 8 with the terminating zero. The failed call
    // reports the 8 needed, while the successful one reports the length 7 without the zero.
    uint32_t len = 7;
    EXPECT_EQ(4215, oz_get_task_file_name(id, name, &len));
    EXPECT_EQ(8u, len);
    len = sizeof(name);
    ASSERT_EQ(0, oz_get_task_file_name(id, name, &len));
    EXPECT_STREQ("got.bin", name);
    EXPECT_EQ(7u, len);
}

}  // namespace

namespace {

// Runs fn on the engine thread through the engine API's call path.
struct EngineCall {
    // The part the engine's call path works with: the semaphore the caller waits on and the result
    // it gets back.
    OZ_CALL_HEAD head;
    std::function<int32_t()> fn;
};

// Blocks until fn has run, so the record can live on this stack and fn may capture the caller's
// locals by reference. The callback is a lambda without captures because the API takes a plain
// function pointer, and fn travels in the record.
int32_t on_engine_thread(std::function<int32_t()> fn) {
    EngineCall call{};
    call.fn = std::move(fn);
    return oz_sync_call(
        [](void* record) {
            auto* c = static_cast<EngineCall*>(record);
            c->head.result = c->fn();
            // Must stay the last step: once the semaphore is posted the caller may return, and the
            // record on its stack is gone.
            pw_sem_post(&c->head.sem);
        },
        &call, &call.head, &call.head.result);
}

TEST_F(EmuleTask, KadSourcesKeepALowIdAndTurnARealAddressToNetworkOrder) {
    make_file(5000);
    start_task();
    const std::vector<uint8_t> hash = ed2k_;
    EXPECT_EQ(0, on_engine_thread([&]() -> int32_t {
                  EMULE_TASK* task = emule_find_task_by_hash(hash.data());
                  // Failures come back as distinct negative codes, so the value printed by
                  // EXPECT_EQ tells which step failed.
                  if (task == nullptr) return -100;
                  struct Case {
                      uint32_t tag_ip;
                      uint32_t added_ip;
                  } cases[] = {{0x00ABCDEF, 0x00ABCDEF}, {0x7F000001, htonl(0x7F000001)}};
                  for (const Case& c : cases) {
                      ED2K_TAG_LIST tags;
                      ed2k_tag_list_init(&tags);
                      ED2K_TAG* t = nullptr;
                      ed2k_tag_new_u32(&t, "\xFE", c.tag_ip);
                      ed2k_tag_list_add(&tags, t);
                      ed2k_tag_new_u16(&t, "\xFD", 4662);
                      ed2k_tag_list_add(&tags, t);
                      // No result is looked at here. Adding the same address and port again
                      // afterwards shows what was stored: the "known" error is the wanted answer,
                      // and a successful add would mean the source was kept under another value or
                      // not at all.
                      emule_on_kad_source(task, hash.data(), &tags);
                      ed2k_tag_list_clear(&tags, 1);
                      // The source is known under the address it was added with.
                      if (connect_manager_add_emule_peer(&task->head.connect_manager, c.added_ip, 4662, 0, 0) !=
                          CM_ERR_EMULE_PEER_KNOWN)
                          return -static_cast<int32_t>(c.tag_ip & 0xFF);
                  }
                  // A result without the port tag is skipped.
                  ED2K_TAG_LIST tags;
                  ed2k_tag_list_init(&tags);
                  ED2K_TAG* t = nullptr;
                  ed2k_tag_new_u32(&t, "\xFE", 0x00123456);
                  ed2k_tag_list_add(&tags, t);
                  emule_on_kad_source(task, hash.data(), &tags);
                  ed2k_tag_list_clear(&tags, 1);
                  // Here the add must succeed: had the result been stored with port 0, this
                  // address would already be known.
                  return connect_manager_add_emule_peer(&task->head.connect_manager, 0x00123456, 0, 0, 0) == 0 ? 0
                                                                                                               : -99;
              }));
}

}  // namespace

namespace {

TEST_F(EmuleTaskE2E, AnAmuledPeerFoundThroughTheServerServesALinkE2E) {
    if (::access("/usr/bin/amuled", X_OK) != 0 || ::access("/usr/bin/alcc", X_OK) != 0)
        GTEST_SKIP() << "amule-daemon and amule-utils are not installed";
    const std::string conf = dir_.file("amule");
    ASSERT_EQ(0, test_util::run_status("mkdir -p '" + conf + "/Incoming' '" + conf + "/Temp'"));
    // At that rate the file takes about 4 s, well inside the 30 s limit below.
    content_ = kerneltest::pattern(1000000);  // amuled sends about 250 KB/s
    test_util::write_file(conf + "/Incoming/shared.bin", content_);
    const uint16_t port = free_tcp_port();
    Amuled daemon(conf, port);
    // The link comes from aMule's own tool, so the hash is independent of the engine. The tool
    // runs inside the folder so that the link holds the bare file name.
    link_ = run_output("cd '" + conf + "/Incoming' && /usr/bin/alcc shared.bin");
    while (!link_.empty() && (link_.back() == '\n' || link_.back() == '\r')) link_.pop_back();
    ASSERT_EQ(0u, link_.rfind("ed2k://|file|shared.bin|1000000|", 0)) << link_;
    ::mkdir(dir_.file("dl").c_str(), 0755);
    // Up to 30 s for the daemon to start listening. The server must not name it earlier, or the
    // engine's first connect could be refused.
    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(accepts(port)) << "amuled does not listen";
    ChildServer server = start_server({"source=127.0.0.1:" + std::to_string(port)});
    ASSERT_NE(0, server.port());
    settings_set_str("emule.server_ip", "127.0.0.1");
    settings_set_int("emule.server_port", server.port());
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 30s);
    ASSERT_EQ(3u, st.status) << "failure " << st.failure_code << "\n" << server_log();
    EXPECT_EQ(content_, test_util::read_file(dir_.file("dl/shared.bin")));
}

}  // namespace

namespace {

// A fake of the service's hubs (tests/fakes/hub_fake.py) answering as config says.
class HubFake {
  public:
    // The config is written before the child starts, since the script gets its path as an
    // argument. The child is created in the body for that reason, and held by pointer because
    // ChildServer can be neither copied nor moved.
    HubFake(const std::string& dir, const std::string& name, const std::string& config) : dir_(dir), name_(name) {
        test_util::write_file(dir + "/" + name + ".json", config);
        child_ = std::make_unique<ChildServer>(std::vector<std::string>{
            "/usr/bin/python3", fake("hub_fake.py"), "serve", dir + "/" + name + ".json", dir + "/" + name + ".log"});
    }
    uint16_t port() const { return child_->port(); }
    std::string log() const { return test_util::read_text(dir_ + "/" + name_ + ".log"); }

  private:
    std::string dir_, name_;
    std::unique_ptr<ChildServer> child_;
};

// Low byte first: 54 becomes 36 00 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string to_hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative
    // index.
    for (unsigned char c : s) out += std::string(1, d[c >> 4]) + d[c & 15];
    return out;
}

TEST_F(EmuleTaskE2E, TheServiceHubsGiveTheIdsAndAServerThatServesTheLinkE2E) {
    make_file(700000);
    const std::string www = dir_.file("www");
    ::mkdir(www.c_str(), 0755);
    test_util::write_file(www + "/file.bin", content_);
    ::chmod(dir_.path().c_str(), 0755);
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/file.bin";
    // The eMule hub knows the file: its AICH hash, its one part hash (the
    // ed2k hash), its cid and gcid.
    const std::string cid(20, '\x11'), gcid(20, '\x22');
    const std::string hash(ed2k_.begin(), ed2k_.end());
    // The bytes 89 13 are 5001 (0x1389), the command being answered. Each hash follows its own
    // length, 20 or 16. At 700000 bytes the file is smaller than one eD2k part, so its single part
    // hash equals the file hash.
    std::string body = le32(0) + std::string("\0\0", 2) + std::string("\x89\x13", 2) + std::string(1, '\x01') +
                       le32(1) + le32(20) + std::string(20, '\x33') + le32(16) + hash + le32(20) + cid + le32(20) +
                       gcid + le32(1) + le32(2) + le32(3);
    // The third word is the length of the body, 117 bytes here, and is computed so that it stays
    // right when a field is added.
    const std::string answer = le32(54) + le32(0) + le32(static_cast<uint32_t>(body.size())) + body;
    HubFake emule_hub(dir_.path(), "emule_hub",
                      "{\"default\": {\"action\": \"packet\", \"hex\": \"" + to_hex(answer) + "\"}}");
    // Repeats the size and both ids from the eMule hub's answer, so the two hubs describe the same
    // file, and names the nginx URL as its resource.
    HubFake shub(dir_.path(), "shub",
                 "{\"replies\": {\"shub\": {\"result\": 1, \"file_size\": 700000, \"cid\": \"" + to_hex(cid) +
                     "\", \"gcid\": \"" + to_hex(gcid) + "\", \"resources\": [{\"url\": \"" + url + "\"}]}}}");
    ASSERT_NE(0, emule_hub.port());
    ASSERT_NE(0, shub.port());
    settings_set_int("res_query_setting.emule_hub_port", emule_hub.port());
    settings_set_int("res_query_setting.shub_port", shub.port());
    // prepare switched this off for the other tests. With the eD2k server and Kad off, the content
    // can only come from the URL the source hub gives.
    settings_set_bool("emule.enable_p2sp", 1);
    settings_set_bool("emule.enable_server", 0);
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 20s);
    ASSERT_EQ(3u, st.status) << "failure " << st.failure_code << "\n" << emule_hub.log() << "\n" << shub.log();
    EXPECT_EQ(content_, test_util::read_file(dir_.file("dl/got.bin")));
    const std::string want = "\"gcid\": \"" + to_hex(gcid) + "\"";
    // The eMule hub got command 5001; the source hub was asked with its cid and gcid.
    EXPECT_NE(std::string::npos, emule_hub.log().find("5001")) << emule_hub.log();
    const std::string log = shub.log();
    EXPECT_NE(std::string::npos, log.find(want)) << log;
    EXPECT_NE(std::string::npos, log.find("\"cid\": \"" + to_hex(cid) + "\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"file_size\": 700000")) << log;
}

}  // namespace

namespace {

TEST_F(EmuleTaskE2E, ALinksUrlSourceServesTheFileE2E) {
    make_file(700000);
    const std::string www = dir_.file("www");
    ::mkdir(www.c_str(), 0755);
    test_util::write_file(www + "/file.bin", content_);
    ::chmod(dir_.path().c_str(), 0755);
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ready());
    link_.insert(link_.size() - 1, "s=http://127.0.0.1:" + std::to_string(nginx.port()) + "/file.bin|");
    settings_set_bool("emule.enable_server", 0);
    const uint32_t id = start_task();
    const OZ_TASK_STATUS st = wait_end(id, 20s);
    ASSERT_EQ(3u, st.status) << "failure " << st.failure_code << " server pipes " << st.server_pipes;
    EXPECT_EQ(content_, test_util::read_file(dir_.file("dl/got.bin")));
}

}  // namespace

namespace {

TEST_F(EmuleTaskE2E, WhileTheEmuleHubIsSilentTheTimerAsksTheSourceHubAtMostThreeTimesE2E) {
    make_file(5000);
    HubFake emule_hub(dir_.path(), "emule_hub", "{\"default\": {\"action\": \"silence\"}}");
    HubFake shub(dir_.path(), "shub", "{\"replies\": {\"shub\": {\"result\": 0}}}");
    ASSERT_NE(0, emule_hub.port());
    ASSERT_NE(0, shub.port());
    settings_set_int("res_query_setting.emule_hub_port", emule_hub.port());
    settings_set_int("res_query_setting.shub_port", shub.port());
    settings_set_bool("emule.enable_p2sp", 1);
    settings_set_bool("emule.enable_server", 0);
    start_task();
    // Waits up to 2 s for the first query, so that the eMule hub's answer is known to be pending
    // when the ticks begin.
    for (int i = 0; i < 100 && emule_hub.log().find("5001") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(std::string::npos, emule_hub.log().find("5001"));
    size_t asked = 0;
    // Five ticks against a limit of three, so the last two must add nothing. They are driven by
    // hand, which spares the test the timer's real interval.
    for (int tick = 0; tick < 5; ++tick) {
        ASSERT_EQ(0, on_engine_thread([] { return emule_module_source_tick(); }));
        // Each query is answered before the next tick.
        for (int i = 0; i < 100 && count(shub.log(), "\"kind\": \"shub\"") == asked; ++i)
            std::this_thread::sleep_for(20ms);
        // Updated after the wait, so the next tick waits for a new entry. Once the limit is
        // reached the count no longer moves and the wait runs out after 2 s.
        asked = count(shub.log(), "\"kind\": \"shub\"");
        std::this_thread::sleep_for(100ms);
    }
    const std::string log = shub.log();
    EXPECT_EQ(3u, count(log, "\"kind\": \"shub\"")) << log;
    // With the ids unknown: zero cid, no gcid, the placeholder URL.
    EXPECT_NE(std::string::npos, log.find("\"cid\": \"" + std::string(40, '0') + "\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"url\": \"http://127.0.0.1\"")) << log;
    // The eMule hub was not asked again while its answer is pending.
    EXPECT_EQ(1u, count(emule_hub.log(), "5001"));
}

}  // namespace

namespace {

TEST_F(EmuleTaskE2E, WithObfuscationOnTheServerLoginGoesThroughTheHandshakeE2E) {
    ChildServer server({"/usr/bin/python3", fake("ed2k_obfuscated_server.py"), "good", dir_.file("obf.log")});
    ASSERT_NE(0, server.port());
    settings_set_bool("emule.enable_obfuscation", 1);
    settings_set_str("emule.server_ip", "127.0.0.1");
    settings_set_int("emule.server_port", server.port());
    // No task is created: starting the engine is enough to make it log in to the configured
    // server.
    ASSERT_EQ(0, oz_init(nullptr));
    int32_t logged_in = 0;
    for (int i = 0; i < 200 && logged_in == 0; ++i) {
        // The login state belongs to the engine thread, so it is read there. The call blocks, so
        // the captured local is set before the loop tests it.
        ASSERT_EQ(0, on_engine_thread([&] {
                      logged_in = emule_server_is_logged_in();
                      return 0;
                  }));
        if (logged_in == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(1, logged_in);
    // The client id that the fake server hands out; finding it here shows that the server's reply
    // was deciphered as well.
    EXPECT_EQ(0, on_engine_thread([] { return emule_self()->client_id == 0x01020304u ? 0 : -1; }));
    end_engine();
    // The login, deciphered by the server: opcode 1 and the server flags
    // with the crypt-layer bits (tag 0x20, u32 0xF19).
    std::string log;
    for (int i = 0; i < 100 && log.find("packet") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        log = test_util::read_text(dir_.file("obf.log"));
    }
    EXPECT_NE(std::string::npos, log.find("\"packet\": \"e3")) << log;
    // Reads as type 03, name length 01 00, name 20 and the value 19 0F 00 00, which is 0xF19 low
    // byte first.
    EXPECT_NE(std::string::npos, log.find("0301002019"
                                          "0f0000"))
        << log;
}

}  // namespace
