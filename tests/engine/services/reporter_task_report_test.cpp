// Task reports: each command's fields as the fake hubs receive them, read
// field by field after OpenSSL / zlib have opened the envelope; the skips and
// the failures that queue nothing.
#include "engine/services/reporter_task_report.h"

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/reporter_test_util.h"
#include "engine/services/services_errcode.h"

namespace {

using namespace reptest;

// Reads the fields of one command in order, each compared with what it
// should be.
class Check {
  public:
    Check(Bytes data, size_t at, std::string what) : f_(std::move(data), at), what_(std::move(what)) {}
    Check& u8(uint8_t v) {
        ++field_;
        EXPECT_EQ(v, f_.u8()) << where();
        return *this;
    }
    Check& u16(uint16_t v) {
        ++field_;
        EXPECT_EQ(v, f_.u16()) << where();
        return *this;
    }
    Check& u32(uint32_t v) {
        ++field_;
        EXPECT_EQ(v, f_.u32()) << where();
        return *this;
    }
    Check& u64(uint64_t v) {
        ++field_;
        EXPECT_EQ(v, f_.u64()) << where();
        return *this;
    }
    Check& raw(const void* p, size_t n) {
        ++field_;
        const auto* b = static_cast<const uint8_t*>(p);
        EXPECT_EQ(Bytes(b, b + n), f_.bytes(n)) << where();
        return *this;
    }
    Check& text(const std::string& s) {
        ++field_;
        EXPECT_EQ(s, f_.text()) << where();
        return *this;
    }
    Check& blob(const Bytes& b) {
        ++field_;
        EXPECT_EQ(b, f_.blob()) << where();
        return *this;
    }
    // An id field: u32 20 and the bytes, or u32 0 for none.
    Check& id(const uint8_t* bytes, size_t n = 20) { return bytes != nullptr ? blob(Bytes(bytes, bytes + n)) : u32(0); }
    Check& u32s(const uint32_t* v, size_t n) {
        for (size_t i = 0; i < n; ++i) u32(v != nullptr ? v[i] : 0);
        return *this;
    }
    Check& u64s(const uint64_t* v, size_t n) {
        for (size_t i = 0; i < n; ++i) u64(v != nullptr ? v[i] : 0);
        return *this;
    }
    void end() {
        EXPECT_TRUE(f_.ok()) << what_ << ": shorter than its layout";
        EXPECT_EQ(0u, f_.left()) << what_ << ": longer than its layout";
    }

  private:
    // Counted before each read, so that a failure names its field.
    std::string where() const { return what_ + ", field " + std::to_string(field_); }
    Fields f_;
    std::string what_;
    int field_ = 0;
};

// ---- sample tasks ----

struct Id {
    REPORTER_ID id{};
    explicit Id(uint8_t first) {
        id.known = 1;
        for (int i = 0; i < 20; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
    }
};

uint32_t g_timing[15];
uint64_t g_pipes[17];
uint32_t g_connect[22];
uint64_t g_sub_pipes[17];
uint32_t g_sub_connect[22];
uint8_t g_hashes[3 * 20];
uint32_t g_play[17];

void fill_tables() {
    for (uint32_t i = 0; i < 15; ++i) g_timing[i] = 100 + i;
    for (uint32_t i = 0; i < 17; ++i) g_pipes[i] = 0x100000000ull * i + 1000 + i;
    for (uint32_t i = 0; i < 22; ++i) g_connect[i] = 200 + i;
    for (uint32_t i = 0; i < 17; ++i) g_sub_pipes[i] = 5000 + i;
    for (uint32_t i = 0; i < 22; ++i) g_sub_connect[i] = 300 + i;
    for (uint32_t i = 0; i < sizeof g_hashes; ++i) g_hashes[i] = static_cast<uint8_t>(0xA0 + i);
    for (uint32_t i = 0; i < 17; ++i) g_play[i] = 40 + i;
}

REPORTER_TASK_HEAD head(uint32_t type) {
    REPORTER_TASK_HEAD h{};
    h.task = reinterpret_cast<void*>(0x1234);
    h.type = type;
    h.status = REPORTER_STATUS_SUCCESS;
    h.failure_code = 0;
    h.percent = 100;
    h.file_size = 5000000;
    h.start_time = 1000;
    h.last_stat_time = 1100;
    for (uint32_t i = 0; i < 8; ++i) h.end_figures[i] = 11 * (i + 1);
    h.query_timing = g_timing;
    return h;
}

REPORTER_P2SP_TASK p2sp() {
    REPORTER_P2SP_TASK t{};
    t.head = head(REPORTER_TASK_P2SP);
    t.creation_kind = 0;
    t.hub_answer_value = 90;
    t.shub_gave_size = 1;
    t.phub_has_peers = 1;
    t.report_words[0] = 0x11223344;
    t.report_words[1] = 0x55;
    t.report_words[2] = 1;
    t.origin_url = "http://alice:secret@files.example.invalid:8080/dir/file.bin";
    t.ref_url = "http://bob:pw@pages.example.invalid/list.html";
    t.file_name = "file.bin";
    t.file_suffix = ".bin";
    t.cid = Id(1).id;
    t.gcid_calc = Id(21).id;
    t.gcid = Id(41).id;
    t.block_size = 262144;
    t.bcid = REPORTER_BCID{1, 3, g_hashes};
    t.dispatch[0] = 1000000;
    t.dispatch[1] = 2000000;
    t.dispatch[2] = 3000000;
    t.pipe_type_stat = g_pipes;
    t.connect_stat = g_connect;
    t.file_type_check = 1;
    return t;
}

const char* const kOrigin = "http://files.example.invalid:8080/dir/file.bin";
const char* const kReferrer = "http://pages.example.invalid/list.html";

REPORTER_BT_SUB_FILE sub_file() {
    REPORTER_BT_SUB_FILE f{};
    f.file_index = 2;
    f.offset = 7000000;
    f.size = 900000;
    f.path = "Album/cd1/track.flac";
    f.cid = Id(61).id;
    f.gcid_calc = Id(81).id;
    f.gcid = Id(101).id;
    f.block_size = 131072;
    f.bcid = REPORTER_BCID{1, 3, g_hashes};
    f.download_time = 30;
    f.counters[0] = 300000;
    f.counters[1] = 300000;
    f.counters[2] = 300030;
    f.pipe_type_stat = g_sub_pipes;
    f.connect_stat = g_sub_connect;
    f.status = 1;
    f.completing = 1;
    f.error_code = 15372;
    f.percent = 64;
    return f;
}

REPORTER_BT_TASK bt(const REPORTER_BT_SUB_FILE* f) {
    REPORTER_BT_TASK t{};
    t.head = head(REPORTER_TASK_BT);
    t.head.file_size = 0;
    for (int i = 0; i < 20; ++i) t.info_hash[i] = static_cast<uint8_t>(0xC0 + i);
    t.title = "Album";
    t.file_count = 5;
    t.total_size = 40000000;
    t.piece_size = 262144;
    t.counters[0] = 100;
    t.counters[1] = 200;
    t.counters[2] = 300;
    t.vod_mode = 1;
    t.sub_file = f;
    return t;
}

REPORTER_EMULE_TASK emule() {
    static const uint8_t aich[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    static const uint8_t parts[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    REPORTER_EMULE_TASK t{};
    t.head = head(REPORTER_TASK_EMULE);
    for (int i = 0; i < 16; ++i) t.ed2k_hash[i] = static_cast<uint8_t>(0xE0 + i);
    t.file_name = "movie.avi";
    t.aich_size = sizeof aich;
    t.aich = aich;
    t.part_hashes_size = sizeof parts;
    t.part_hashes = parts;
    t.cid = Id(121).id;
    t.gcid = Id(141).id;
    t.gcid_calc = Id(161).id;
    t.block_size = 524288;
    t.bcid = REPORTER_BCID{1, 3, g_hashes};
    t.from_servers = 1000;
    t.from_p2p = 2000;
    t.from_emule = 3000;
    t.from_p2p_kinds_2_3 = 4000;
    t.pipe_type_stat = g_pipes;
    t.connect_stat = g_connect;
    t.hub_knew_file = 1;
    return t;
}

class TaskReports : public ReporterEngineTest {
  protected:
    FakeHub hubs_[REPORTER_CHANNEL_COUNT] = {FakeHub(accept_all), FakeHub(accept_all), FakeHub(accept_all),
                                             FakeHub(accept_all), FakeHub(accept_all)};
    size_t seen_[REPORTER_CHANNEL_COUNT] = {};
    uint16_t hub_port(int32_t channel) override { return hubs_[channel - 1].port(); }

    void SetUp() override {
        fill_tables();
        ASSERT_NO_FATAL_FAILURE(ReporterEngineTest::SetUp());
        char text[64] = {};
        pw_get_version(text, sizeof text);
        version_ = text;
        pw_get_partner_id_text(text, sizeof text);
        partner_ = text;
        ip_ = pw_get_local_ip();
        uint8_t o[4];
        std::memcpy(o, &ip_, 4);
        ip_text_ =
            std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." + std::to_string(o[3]);
    }

    // Runs a report on the engine thread: its status, and whether its channel
    // then holds a packet.
    int32_t report(int32_t channel, const std::function<int32_t()>& call, bool* queued = nullptr) {
        // Whether the call queued something shows on an idle channel.
        if (queued != nullptr) {
            EXPECT_TRUE(channel_idle(channel));
        }
        int32_t ret = -100;
        REPORTER_TEST_CHANNEL s{};
        socktest::on_engine([&] {
            ret = call();
            reporter_test_channel(channel, &s);
        });
        if (queued != nullptr) *queued = s.queued + s.in_flight > 0;
        return ret;
    }

    Request next(int32_t channel) {
        FakeHub& h = hubs_[channel - 1];
        EXPECT_TRUE(h.wait_requests(seen_[channel - 1] + 1)) << "channel " << channel;
        const auto all = h.requests();
        return seen_[channel - 1] < all.size() ? all[seen_[channel - 1]++] : Request{};
    }

    // The next hub command of a channel, read from after its code.
    Check hub_command(int32_t channel, uint16_t code) {
        const Request r = next(channel);
        Bytes plain;
        EXPECT_TRUE(hub_decipher(r.body, &plain));
        plain.resize(std::max<size_t>(plain.size(), 20));
        EXPECT_EQ(54u, le32(&plain[0]));
        EXPECT_EQ(plain.size() - 12, le32(&plain[8]));
        EXPECT_EQ(0u, le32(&plain[12]));
        EXPECT_EQ(0u, le16(&plain[16]));
        EXPECT_EQ(code, le16(&plain[18]));
        return Check(plain, 20, "command " + std::to_string(code));
    }

    // The next embedded-report command, read from after its code.
    Check emb_command(uint32_t code) {
        const Request r = next(REPORTER_CHANNEL_EMB_HUB);
        Envelope e;
        EXPECT_TRUE(open_envelope(r.body, &e));
        e.payload.resize(std::max<size_t>(e.payload.size(), 8));
        EXPECT_EQ(1000u, e.magic);
        EXPECT_EQ(1u, e.count);
        EXPECT_EQ(e.payload.size() - 4, le32(&e.payload[0]));
        EXPECT_EQ(code, le32(&e.payload[4]));
        return Check(e.payload, 8, "command " + std::to_string(code));
    }

    Check& peer(Check& c) { return c.text(peer_id()); }
    Check& emb_start(Check& c) { return c.text(version_).text(partner_).text(peer_id()); }

    std::string version_;
    std::string partner_;
    uint32_t ip_ = 0;
    std::string ip_text_;
};

// ---- P2SP ----

TEST_F(TaskReports, Command3009) {
    const REPORTER_P2SP_TASK t = p2sp();
    settings_set_int("connect_manager.is_only_using_origin_server", 1);
    ASSERT_EQ(0, report(2, [&] { return reporter_report_p2sp_task_3009(&t); }));
    settings_set_int("connect_manager.is_only_using_origin_server", 0);
    Check c = hub_command(2, 3009);
    peer(c).id(t.cid.bytes).text(kOrigin).text(kReferrer).u32(0).u64(5000000);
    c.u64(1000000).u64(2000000).u64(3000000).u32(55).u32(100).text(".bin");
    c.u8(11).u8(22).u8(88);
    for (int i = 0; i < 5; ++i) c.u8(0).u8(0).u64(0).u64(0);
    c.u32(77).u32(0x10000000).text(version_).text(partner_).u64(0).u64(0).text("");
    c.raw(&t.report_words[0], 4).raw(&ip_, 4).u32(0).u32(66);
    c.id(t.gcid_calc.bytes).u8(44).text("").u32(1 | 4 | 8).u32(0).text("").text("file.bin");
    c.u64(0).u64(0).u64(0).u64(0).text("").end();
}

TEST_F(TaskReports, Command3011) {
    REPORTER_P2SP_TASK t = p2sp();
    t.head.status = REPORTER_STATUS_FAILED;
    t.head.failure_code = 130;
    t.head.percent = 37;
    ASSERT_EQ(0, report(2, [&] { return reporter_report_p2sp_task_3011(&t); }));
    Check c = hub_command(2, 3011);
    peer(c).text(kOrigin).u32(130).text(kReferrer).id(t.cid.bytes).u64(5000000).u32(77).u32(0x10000000);
    c.text(version_).text(partner_).text("").raw(&t.report_words[0], 4).raw(&ip_, 4).u32(0).u32(66).u32(11);
    c.u32(33).u8(44).text("").u32(0).u32(37).end();
}

TEST_F(TaskReports, Command2005) {
    const REPORTER_P2SP_TASK t = p2sp();
    ASSERT_EQ(0, report(1, [&] { return reporter_report_p2sp_task_2005(&t); }));
    Check c = hub_command(1, 2005);
    peer(c).text(kOrigin).text(kReferrer).text("").u64(5000000).id(t.cid.bytes).id(t.gcid_calc.bytes);
    c.u32(90).u32(262144).blob(Bytes(g_hashes, g_hashes + sizeof g_hashes)).text(".bin");
    c.u32(0x55).u8(1);  // the origin URL carried a user name
    c.raw(&ip_, 4).u32(66).u32(1).text(partner_).u32(0x10000000).u8(0).end();
}

TEST_F(TaskReports, Command2101AndItsVodKinds) {
    REPORTER_P2SP_TASK t = p2sp();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_2101(&t); }));
    Check c = emb_command(2101);
    emb_start(c).u32(0).text(kOrigin).text(kReferrer).id(t.cid.bytes).id(t.gcid_calc.bytes).u64(5000000);
    c.u32(262144).text("file.bin").u32(100).u32(60000).u32(0).end();
    // A task created for play reports kind 3 as 5 and kind 2 as 4; by cid it carries no URLs.
    const uint32_t kinds[][2] = {{2, 4}, {3, 5}, {4, 4}};
    for (const auto& k : kinds) {
        t.vod_created = 1;
        t.creation_kind = k[0];
        ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_2101(&t); }));
        Check d = emb_command(2101);
        emb_start(d).u32(k[1]).text("").text("");
    }
}

TEST_F(TaskReports, Command2107WithoutCidOrName) {
    REPORTER_P2SP_TASK t = p2sp();
    t.head.status = REPORTER_STATUS_FAILED;
    t.head.failure_code = 6152;
    t.head.percent = 3;
    t.cid = REPORTER_ID{};
    t.file_name = nullptr;
    // 3011 needs the cid; 2107 goes without it, and with the stored gcid only.
    bool queued = true;
    EXPECT_EQ(REPORTER_ERR_NO_CID, report(
                                       2, [&] { return reporter_report_p2sp_task_3011(&t); }, &queued));
    EXPECT_FALSE(queued);
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_2107(&t); }));
    Check c = emb_command(2107);
    emb_start(c).u32(0).text(kOrigin).text(kReferrer).id(nullptr).id(t.gcid.bytes).u64(5000000).u32(262144);
    c.text("").u32(6152).u32(3).text(ip_text_).u32(100).u32(60000).u32(0).end();
}

TEST_F(TaskReports, Command5101WithPlayStatistics) {
    REPORTER_P2SP_TASK t = p2sp();
    t.no_disk_vod = 1;
    t.head.status = REPORTER_STATUS_RUNNING;
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_5101(&t, g_play); }));
    Check c = emb_command(5101);
    emb_start(c).u32(0).text(kOrigin).text(kReferrer).id(t.cid.bytes).id(t.gcid_calc.bytes).u64(5000000);
    c.u32(262144).text("file.bin").u32(100).u32(60000).u32(3).u32s(g_play, 6);
    c.u64(1000000).u64(2000000).u64(3000000).u32(0).u32(0).u32(100).u32s(g_play + 6, 11);
    c.u64s(g_pipes, 17).u32s(g_connect, 22).u32s(g_timing, 15).u32(pw_get_network_type()).end();
    // Zero play statistics (null) from the task's own stop.
    t.no_disk_vod = 0;
    t.head.status = REPORTER_STATUS_FAILED;
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_5101(&t, nullptr); }));
    Check d = emb_command(5101);
    emb_start(d).u32(0).text(kOrigin).text(kReferrer).id(t.cid.bytes).id(t.gcid_calc.bytes).u64(5000000);
    d.u32(262144).text("file.bin").u32(100).u32(60000).u32(0).u32s(nullptr, 6).u64(1000000).u64(2000000);
    d.u64(3000000).u32(2);
}

TEST_F(TaskReports, P2spSkipsAndFailures) {
    struct Case {
        const char* name;
        std::function<void(REPORTER_P2SP_TASK*)> change;
        std::function<int32_t(const REPORTER_P2SP_TASK*)> call;
        int32_t channel;
        int32_t status;
    };
    auto r3009 = [](const REPORTER_P2SP_TASK* t) { return reporter_report_p2sp_task_3009(t); };
    auto r2005 = [](const REPORTER_P2SP_TASK* t) { return reporter_report_p2sp_task_2005(t); };
    auto r2101 = [](const REPORTER_P2SP_TASK* t) { return reporter_report_p2sp_task_2101(t); };
    auto r5101 = [](const REPORTER_P2SP_TASK* t) { return reporter_report_p2sp_task_5101(t, nullptr); };
    const std::vector<Case> cases = {
        {"2005 of a 9,000-byte file", [](auto* t) { t->head.file_size = 9000; }, r2005, 1, 0},
        {"2005 of an unknown file type", [](auto* t) { t->file_type_check = 2; }, r2005, 1, 0},
        {"2005 without block hashes", [](auto* t) { t->bcid.known = 0; }, r2005, 1, REPORTER_ERR_NO_BCID},
        {"3009 by URL without one", [](auto* t) { t->origin_url = nullptr; }, r3009, 2, REPORTER_ERR_NO_ORIGIN_URL},
        {"3009 with an all-zero cid", [](auto* t) { std::memset(t->cid.bytes, 0, 20); }, r3009, 2, REPORTER_ERR_NO_CID},
        {"3009 without any gcid",
         [](auto* t) {
             t->gcid_calc.known = 0;
             t->gcid.known = 0;
         },
         r3009, 2, REPORTER_ERR_NO_GCID},
        {"2101 without a name", [](auto* t) { t->file_name = ""; }, r2101, 5, REPORTER_ERR_NO_FILE_NAME},
        {"5101 after 2 seconds", [](auto* t) { t->head.last_stat_time = t->head.start_time + 2; }, r5101, 5, 0},
        {"5101 without pipe counters", [](auto* t) { t->pipe_type_stat = nullptr; }, r5101, 5, 0},
        {"5101 without query timing", [](auto* t) { t->head.query_timing = nullptr; }, r5101, 5, 0},
        {"5101 without connect statistics", [](auto* t) { t->connect_stat = nullptr; }, r5101, 5, 0},
        {"5101 of a BitTorrent task", [](auto* t) { t->head.type = REPORTER_TASK_BT; }, r5101, 5,
         REPORTER_ERR_NOT_P2SP},
    };
    for (const Case& c : cases) {
        REPORTER_P2SP_TASK t = p2sp();
        c.change(&t);
        bool queued = true;
        EXPECT_EQ(c.status, report(
                                c.channel, [&] { return c.call(&t); }, &queued))
            << c.name;
        EXPECT_FALSE(queued) << c.name;
    }
    // After 3 seconds 5101 goes.
    REPORTER_P2SP_TASK t = p2sp();
    t.head.last_stat_time = t.head.start_time + 3;
    bool queued = false;
    EXPECT_EQ(0, report(
                     5, [&] { return reporter_report_p2sp_task_5101(&t, nullptr); }, &queued));
    EXPECT_TRUE(queued);
    EXPECT_EQ(1u, hubs_[4].wait_requests(1) ? hubs_[4].request_count() : 0u);
    EXPECT_EQ(0u, hubs_[0].request_count());
    EXPECT_EQ(0u, hubs_[1].request_count());
}

TEST_F(TaskReports, TaskByCidAndTaskWithoutDuration) {
    REPORTER_P2SP_TASK t = p2sp();
    t.creation_kind = 2;
    t.head.last_stat_time = t.head.start_time;
    ASSERT_EQ(0, report(2, [&] { return reporter_report_p2sp_task_3009(&t); }));
    Check c = hub_command(2, 3009);
    peer(c).id(t.cid.bytes).text("").text("").u32(2).u64(5000000).u64(1000000).u64(2000000).u64(3000000);
    c.u32(55).u32(1);  // a duration of 1
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_2101(&t); }));
    Check d = emb_command(2101);
    emb_start(d).u32(2).text("").text("").id(t.cid.bytes).id(t.gcid_calc.bytes).u64(5000000).u32(262144);
    d.text("file.bin").u32(0).u32(0).u32(0).end();  // a duration and speed of 0
}

TEST_F(TaskReports, UserInfoNeverLeavesInAnyUrl) {
    REPORTER_P2SP_TASK t = p2sp();
    t.origin_url = "ftp://carol:hunter2@ftp.example.invalid/pub/x.iso";
    t.ref_url = "https://dave:pa%40ss@www.example.invalid:444/a?b=c@d";
    ASSERT_EQ(0, report(1, [&] { return reporter_report_p2sp_task_2005(&t); }));
    ASSERT_EQ(0, report(5, [&] { return reporter_report_p2sp_task_2101(&t); }));
    const Request a = next(1);
    const Request b = next(5);
    Bytes plain;
    ASSERT_TRUE(hub_decipher(a.body, &plain));
    Envelope e;
    ASSERT_TRUE(open_envelope(b.body, &e));
    for (const std::string& s : {str(plain), str(e.payload)}) {
        EXPECT_EQ(std::string::npos, s.find("hunter2"));
        EXPECT_EQ(std::string::npos, s.find("carol"));
        EXPECT_EQ(std::string::npos, s.find("dave"));
        EXPECT_NE(std::string::npos, s.find("ftp://ftp.example.invalid/pub/x.iso"));
        EXPECT_NE(std::string::npos, s.find("https://www.example.invalid:444/a?b=c@d"));
    }
    char out[64];
    const struct {
        const char* in;
        const char* out;
    } strips[] = {
        {"http://u:p@h.invalid/x", "http://h.invalid/x"},
        {"http://h.invalid/x@y", "http://h.invalid/x@y"},
        {"http://a@b@h.invalid", "http://h.invalid"},
        {"no scheme@host", "no scheme@host"},
        {"", ""},
    };
    for (const auto& s : strips) {
        reporter_strip_url_user(s.in, out, sizeof out);
        EXPECT_STREQ(s.out, out) << s.in;
    }
}

// ---- BitTorrent ----

TEST_F(TaskReports, Command4003And4007) {
    const REPORTER_BT_SUB_FILE f = sub_file();
    const REPORTER_BT_TASK t = bt(&f);
    ASSERT_EQ(0, report(3, [&] { return reporter_report_bt_task_4003(&t, 2); }));
    Check c = hub_command(3, 4003);
    peer(c).id(t.info_hash).u32(2).u32(1).u64(900000).id(f.cid.bytes).id(f.gcid_calc.bytes).u32(1).u32(131072);
    c.blob(Bytes(g_hashes, g_hashes + sizeof g_hashes)).u64(40000000).u64(7000000).u32(262144).text(partner_);
    c.u32(0x10000000).end();
    ASSERT_EQ(0, report(2, [&] { return reporter_report_bt_task_4007(&t, 2); }));
    Check d = hub_command(2, 4007);
    peer(d).id(t.info_hash).u32(2).text("Album").u64(900000).id(f.cid.bytes).id(f.gcid_calc.bytes);
    d.text("Album/cd1/track.flac").u64(900000).u64(0).u64(0).u32(30).u32(30000).u32(0x10000000);
    d.text(version_).text(partner_).u64(40000000).u64(7000000).u32(262144).u64(0).u64(0).end();
}

TEST_F(TaskReports, Command4011And2103And5103) {
    const REPORTER_BT_TASK t = bt(nullptr);
    ASSERT_EQ(0, report(2, [&] { return reporter_report_bt_task_4011(&t); }));
    Check c = hub_command(2, 4011);
    peer(c).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(100).u32(400000);
    c.text("").text("").text("").u32(0x10000000).text(version_).text(partner_).u32(0).u32(77).end();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_2103(&t); }));
    Check d = emb_command(2103);
    emb_start(d).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(100).u32(6).end();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_5103(&t); }));
    Check e = emb_command(5103);
    emb_start(e).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(100).u32(6).u32(1);
    e.u64(100).u64(200).u64(300).u32(1).u32(0).u32(100).u32(pw_get_network_type()).end();
}

TEST_F(TaskReports, Command2105And2109And5105) {
    REPORTER_BT_SUB_FILE f = sub_file();
    const REPORTER_BT_TASK t = bt(&f);
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_2105(&t, 2); }));
    Check c = emb_command(2105);
    emb_start(c).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
    c.id(f.cid.bytes).id(f.gcid_calc.bytes).u64(900000).text("Album/cd1/track.flac").u32(30).u32(30001).u32(0).end();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_2109(&t, 2); }));
    Check d = emb_command(2109);
    emb_start(d).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
    d.id(f.cid.bytes).id(f.gcid.bytes).u64(900000).text("Album/cd1/track.flac").u32(15372).u32(64);
    d.text(ip_text_).u32(30).u32(30001).u32(0).end();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_file_5105(&t, 2, g_play, 1); }));
    Check e = emb_command(5105);
    emb_start(e).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
    e.id(f.cid.bytes).id(f.gcid_calc.bytes).u64(900000).text("Album/cd1/track.flac").u32(30).u32(30001).u32(1);
    e.u32s(g_play, 6).u64(300000).u64(300000).u64(300030).u32(1).u32(15372).u32(64).u32s(g_play + 6, 11);
    e.u64s(g_sub_pipes, 17).u32s(g_sub_connect, 22).u32s(g_timing, 15).u32(pw_get_network_type()).end();
    // The sub-file states: 1 while completing, else by status.
    const uint32_t states[][3] = {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {0, 1, 0}, {7, 0, 0}};
    f.connect_stat = nullptr;  // no connect manager for the file: zeros
    for (const auto& s : states) {
        f.status = s[0];
        f.completing = s[1];
        ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_file_5105(&t, 2, nullptr, 0); }));
        Check g = emb_command(5105);
        emb_start(g).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
        g.id(f.cid.bytes).id(f.gcid_calc.bytes).u64(900000).text("Album/cd1/track.flac").u32(30).u32(30001).u32(0);
        g.u32s(nullptr, 6).u64(300000).u64(300000).u64(300030).u32(s[2]).u32(15372).u32(64).u32s(nullptr, 11);
        g.u64s(g_sub_pipes, 17).u32s(nullptr, 22).u32s(g_timing, 15).u32(pw_get_network_type()).end();
    }
}

TEST_F(TaskReports, SubFileWithoutDownloadTimeAndOtherBtSkips) {
    REPORTER_BT_SUB_FILE f = sub_file();
    f.download_time = 0;
    REPORTER_BT_TASK t = bt(&f);
    bool queued = true;
    EXPECT_EQ(0, report(
                     5, [&] { return reporter_report_bt_file_5105(&t, 2, nullptr, 0); }, &queued));
    EXPECT_FALSE(queued);
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_2105(&t, 2); }));
    Check c = emb_command(2105);
    emb_start(c).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
    c.id(f.cid.bytes).id(f.gcid_calc.bytes).u64(900000).text("Album/cd1/track.flac").u32(0).u32(0).u32(0).end();
    ASSERT_EQ(0, report(5, [&] { return reporter_report_bt_task_2109(&t, 2); }));
    Check d = emb_command(2109);
    emb_start(d).id(t.info_hash).text("Album").u32(5).u64(40000000).u32(262144).u32(2).u64(7000000);
    d.id(f.cid.bytes).id(f.gcid.bytes).u64(900000).text("Album/cd1/track.flac").u32(15372).u32(64);
    d.text(ip_text_).u32(0).u32(0).u32(0).end();
    // 4007 takes a download time of 1 for 0.
    ASSERT_EQ(0, report(2, [&] { return reporter_report_bt_task_4007(&t, 2); }));
    Check e = hub_command(2, 4007);
    peer(e).id(t.info_hash).u32(2).text("Album").u64(900000).id(f.cid.bytes).id(f.gcid_calc.bytes);
    e.text("Album/cd1/track.flac").u64(900000).u64(0).u64(0).u32(1).u32(900000);
    // A small sub-file is not reported to the BT hub; a wrong index is refused.
    f.size = 10239;
    EXPECT_EQ(0, report(
                     3, [&] { return reporter_report_bt_task_4003(&t, 2); }, &queued));
    EXPECT_FALSE(queued);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, report(
                                        3, [&] { return reporter_report_bt_task_4003(&t, 1); }, &queued));
    t.head.last_stat_time = t.head.start_time + 2;
    EXPECT_EQ(0, report(
                     5, [&] { return reporter_report_bt_task_5103(&t); }, &queued));
    EXPECT_FALSE(queued);
}

// ---- eMule ----

TEST_F(TaskReports, Command5003And5005WithAichFirst) {
    const REPORTER_EMULE_TASK t = emule();
    const Bytes aich(t.aich, t.aich + t.aich_size);
    const Bytes parts(t.part_hashes, t.part_hashes + t.part_hashes_size);
    ASSERT_EQ(0, report(4, [&] { return reporter_report_emule_task_5003(&t); }));
    Check c = hub_command(4, 5003);
    peer(c).id(t.ed2k_hash, 16).u64(5000000).u32(1).text("movie.avi").blob(aich).blob(parts);
    c.id(t.cid.bytes).id(t.gcid.bytes).u32(81).u32(524288).blob(Bytes(g_hashes, g_hashes + sizeof g_hashes));
    c.text("").text(partner_).u32(0x10000000).end();
    ASSERT_EQ(0, report(2, [&] { return reporter_report_emule_task_5005(&t); }));
    Check d = hub_command(2, 5005);
    peer(d).id(t.ed2k_hash, 16).u64(5000000).text("movie.avi").blob(aich).blob(parts).id(t.cid.bytes);
    d.id(t.gcid.bytes).u64(3000).u64(1000).u64(2000).u32(100).u32(100).u32(0x10000000).text(version_);
    d.text(partner_).text("").text("").u32(0).u64(0).u32(0).u64(0).u8(1).u32(0).end();
}

TEST_F(TaskReports, Command5107WithPartHashesFirstAndItsReasons) {
    REPORTER_EMULE_TASK t = emule();
    t.gcid.known = 0;  // the computed one stands in
    const Bytes aich(t.aich, t.aich + t.aich_size);
    const Bytes parts(t.part_hashes, t.part_hashes + t.part_hashes_size);
    const uint32_t reasons[][2] = {{1, 0}, {3, 1}, {4, 2}, {2, 1}, {9, 0}};
    for (const auto& r : reasons) {
        t.head.failure_code = r[0] == 4 ? 4211 : 0;
        ASSERT_EQ(0, report(5, [&] { return reporter_report_emule_task_5107(&t, g_play, r[0]); }));
        Check c = emb_command(5107);
        emb_start(c).id(t.ed2k_hash, 16).blob(parts).blob(aich).id(t.cid.bytes).id(t.gcid_calc.bytes).u64(5000000);
        c.text("movie.avi").u32(100).u32(100).u32(0).u32s(g_play, 6).u64(1000).u64(2000).u64(3000).u64(4000);
        c.u32(r[1]).u32(t.head.failure_code).u32(100).u32s(g_play + 6, 11).u64s(g_pipes, 17).u32s(g_connect, 22);
        c.u32s(g_timing, 15).u32(pw_get_network_type()).end();
    }
    // Without a cid 5107 still goes (an empty cid), 5003 and 5005 do not.
    t.cid = REPORTER_ID{};
    bool queued = true;
    EXPECT_EQ(REPORTER_ERR_NO_CID, report(
                                       4, [&] { return reporter_report_emule_task_5003(&t); }, &queued));
    EXPECT_FALSE(queued);
    EXPECT_EQ(REPORTER_ERR_NO_CID, report(
                                       2, [&] { return reporter_report_emule_task_5005(&t); }, &queued));
    EXPECT_FALSE(queued);
    ASSERT_EQ(0, report(5, [&] { return reporter_report_emule_task_5107(&t, nullptr, 1); }));
    Check c = emb_command(5107);
    emb_start(c).id(t.ed2k_hash, 16).blob(parts).blob(aich).id(nullptr);
    t.connect_stat = nullptr;
    EXPECT_EQ(0, report(
                     5, [&] { return reporter_report_emule_task_5107(&t, nullptr, 1); }, &queued));
    EXPECT_FALSE(queued);
}

}  // namespace
