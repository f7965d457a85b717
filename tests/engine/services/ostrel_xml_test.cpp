// Offline-space XML: the request documents (exact text, and their gzip form
// read back by python's zlib and XML reader), the sub-file list and
// play-address readers over reply files (gzip made by python's zlib), and
// replies that are wrong, empty where a value is required, malformed, too
// deep or inflate past the bound.
#include "engine/services/ostrel_xml.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include "common/test_util.h"
#include "engine/runtime/mem_allocator.h"

namespace {

const std::string kFake = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ostrel_xml_fake.py";
// Forty hex digits for twenty bytes, in upper case because the request tests compare these strings
// as they stand with what the script prints. The reply tests compare with test_util::hex, whose
// digits are lower case, and so spell the same bytes out again.
const std::string kGcidHex = "00112233445566778899AABBCCDDEEFF00112233";
const std::string kCidHex = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";

// Two digits make one byte: "FFEE" gives 255, then 238. The caller's buffer must hold text.size()
// / 2 bytes. The test i + 1 < size copes with empty text and drops an odd last digit, and
// std::stoi throws on a pair that does not begin with a hex digit.
void unhex(const std::string& text, uint8_t* out) {
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out[i / 2] = static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
}

// The first word of args picks what the script does: "gzip" and "bomb" write a file, "check"
// prints a request body as JSON. Callers that care about failure pass status.
std::string fake(const std::string& args, int* status = nullptr) {
    return test_util::capture("/usr/bin/python3 " + kFake + " " + args, status);
}

// Each test gets a new fixture, so the folder, the store and the file counter start afresh. A
// typical test appends a task, writes a reply file, reads it with a state from bt_state, then
// looks at the sub-files in the task's map.
class OstrelXml : public ::testing::Test {
  protected:
    test_util::TempDir dir_{"ostrel_xml"};
    OSTREL_TASK_STORE store_;
    // Counts the files written by plain, gz included, so no two replies of a test share a path.
    // The bad-reply test also derives its task ids from it.
    int file_no_ = 0;

    // Tests never release the entries they add, so this is their only cleanup. Pointers to a task
    // or its sub-files must not be used after it.
    void TearDown() override { ostrel_task_clear(&store_); }

    // The document as a plain reply file.
    std::string plain(const std::string& xml) {
        const std::string p = dir_.file("r" + std::to_string(file_no_++) + ".xml");
        test_util::write_file(p, xml);
        return p;
    }
    // The document as a reply file compressed by python's zlib.
    std::string gz(const std::string& xml) {
        // The plain source stays beside the compressed file, as r0.xml and r0.xml.gz, and uses up
        // one number.
        const std::string src = plain(xml);
        const std::string p = src + ".gz";
        // Starts as a failure, so a status that is never filled in cannot pass for success.
        int st = -1;
        fake("gzip " + src + " " + p, &st);
        // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and do
        // not compile in a function that returns one.
        EXPECT_EQ(st, 0);
        return p;
    }

    // The store takes the entry and the test keeps the pointer, through which it later sees the
    // sub-files that a reply adds to the map.
    OSTREL_TASK_ENTRY* add_bt_task(uint64_t id) {
        OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
        e->info.task_id = id;
        e->info.type = OSTREL_TYPE_BT;
        EXPECT_EQ(ostrel_task_append(&store_, e), 0);
        return e;
    }

    // Everything but the store and the id starts at zero, so no cookie callback is set and the
    // counts begin at 0. The id need not be in the store; some tests rely on that. Use a new state
    // for each read.
    OSTREL_XML_BT_LIST_READ bt_state(uint64_t task_id) {
        OSTREL_XML_BT_LIST_READ st{};
        st.store = &store_;
        st.task_id = task_id;
        return st;
    }
};

// The values are chosen to show up in the request text: the id does not fit in 32 bits, and ip is
// written as a plain decimal number, 0x0100007F = 16777216 + 127 = 16777343. No key is set, and
// the request then carries key="".
OSTREL_XML_USER user() {
    OSTREL_XML_USER u{};
    u.user_id = 123456789012ull;
    u.name = "alice";
    u.new_no = "n42";
    u.vip_level = 3;
    u.net = 0;
    u.ip = 0x0100007F;
    u.from = 2;
    return u;
}

// Both attribute strings are pasted in unescaped, so a test can leave an attribute out, empty it
// or change the command. The default total_num of 5 differs from the two listed tasks on purpose
// of telling the two numbers apart.
std::string bt_reply(const std::string& tasks, const std::string& list = "list_num=\"2\" total_num=\"5\"",
                     const std::string& command = "id=\"getbtlist_resp\" result=\"0\" message=\"\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<OstrelProtocol Version=\"1.0\">\n<Command " + command +
           ">\n<tasklist " + list + ">\n" + tasks + "</tasklist>\n</Command>\n</OstrelProtocol>\n";
}

// status and progress are strings so that a test can pass any text, and extra adds attributes
// before the tag closes. The name is percent-escaped, so readers have to decode "Sub%20file.mkv".
std::string task_el(uint64_t id, const std::string& status = "1", const std::string& progress = "5000",
                    const std::string& extra = "") {
    return "<task id=\"" + std::to_string(id) +
           "\" taskname=\"Sub%20file.mkv\" filesize=\"1048576\" filetype=\"13\" cid=\"" + kCidHex + "\" gcid=\"" +
           kGcidHex + "\" download_status=\"" + status + "\" progress=\"" + progress + "\" vod=\"1\" " + extra + "/>\n";
}

TEST_F(OstrelXml, BtListRequestIsTheExactDocument) {
    OSTREL_XML_USER u = user();
    OSTREL_XML_BT_LIST_PARAM p{987654321ull, 1, 20, 100, 7};
    OSTREL_XML_BODY body{};
    ASSERT_EQ(ostrel_xml_write_bt_list(&u, &p, &body), 0);
    // Compared byte for byte: the CRLF line ends, the doubled tabs and the space before the equals
    // sign of fileattribute all count. The parameters 20, 100 and 7 come out as offset, num and
    // fileattribute.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<OstrelProtocol Version=\"1.0\">\r\n\t\t<Command "
        "id=\"getbtlist_req\">\r\n\t\t<user id=\"123456789012\" name=\"alice\" newno=\"n42\" vip_level=\"3\" "
        "net=\"0\" ip=\"16777343\" key=\"\" from=\"2\"/>\r\n\t\t<bttask>\r\n\t\t<maintask id=\"987654321\" "
        "filter=\"0\" type=\"1\" offset=\"20\" num=\"100\" fileattribute =\"7\"/>\r\n\t\t</bttask>\r\n\t\t"
        "</Command>\r\n\t\t</OstrelProtocol>\r\n";
    EXPECT_EQ(std::string(body.data, body.length), expected);
}

TEST_F(OstrelXml, CompressedRequestsReadBackWithPythonZlib) {
    OSTREL_XML_USER u = user();
    OSTREL_XML_BODY body{};
    // The flag has to be set before the writer runs, since it decides whether the finished body is
    // text or gzip.
    body.compressed = 1;
    OSTREL_XML_BT_LIST_PARAM bp{987654321ull, 1, 20, 100, 7};
    ASSERT_EQ(ostrel_xml_write_bt_list(&u, &bp, &body), 0);
    // Gzip data begins with the byte 0x1F while the plain document begins with "<", so this proves
    // that compression took place before python reads the body.
    ASSERT_EQ(static_cast<uint8_t>(body.data[0]), 0x1F);
    std::string path = dir_.file("bt.body");
    test_util::write_file(path, body.data, body.length);
    int st = -1;
    auto j = nlohmann::json::parse(fake("check " + path, &st));
    ASSERT_EQ(st, 0);
    EXPECT_EQ(j["command"], "getbtlist_req");
    EXPECT_EQ(j["user"]["id"], "123456789012");
    EXPECT_EQ(j["user"]["ip"], "16777343");
    EXPECT_EQ(j["user"]["key"], "");
    EXPECT_EQ(j["maintask"]["fileattribute"], "7");
    EXPECT_EQ(j["maintask"]["num"], "100");

    // Fields not set here stay zero, which is why section_type is expected as "0" below.
    OSTREL_XML_PLAY_URL_PARAM pp{};
    unhex(kCidHex, pp.cid);
    unhex(kGcidHex, pp.gcid);
    pp.dev_width = 1136;
    pp.dev_height = 640;
    pp.file_size = 5000000000ull;
    pp.max_fpfile_num = 12;
    pp.video_type = 2;
    // Clears the first request's bytes and length. It clears the compressed flag as well, so that
    // has to be set again.
    body = OSTREL_XML_BODY{};
    body.compressed = 1;
    ASSERT_EQ(ostrel_xml_write_play_url(&u, &pp, &body), 0);
    path = dir_.file("play.body");
    test_util::write_file(path, body.data, body.length);
    j = nlohmann::json::parse(fake("check " + path, &st));
    ASSERT_EQ(st, 0);
    EXPECT_EQ(j["command"], "getplayurl_req");
    EXPECT_EQ(j["content"]["gcid"], kGcidHex);
    EXPECT_EQ(j["content"]["cid"], kCidHex);
    EXPECT_EQ(j["content"]["dev_hight"], "640");
    EXPECT_EQ(j["content"]["section_type"], "0");
    // Larger than 32 bits can hold, so a size cut to 32 bits on the way would show here.
    EXPECT_EQ(j["content"]["filesize"], "5000000000");
    EXPECT_EQ(j["content"]["video_type"], "2");
}

// A gzip header and trailer alone take 18 bytes, so the four bytes of "<a/>" cannot shrink. The
// call then fails but leaves text and length alone, and the same body passes once compression is
// turned off.
TEST_F(OstrelXml, BodyWhoseGzipIsNotSmallerFails) {
    OSTREL_XML_BODY body{};
    body.compressed = 1;
    std::memcpy(body.data, "<a/>", 4);
    body.length = 4;
    EXPECT_EQ(ostrel_xml_finish_body(&body), -1);
    EXPECT_EQ(body.length, 4u);
    EXPECT_EQ(std::string(body.data, 4), "<a/>");
    body.compressed = 0;
    EXPECT_EQ(ostrel_xml_finish_body(&body), 0);
}

TEST_F(OstrelXml, BtListReplyFillsTheSubFileMap) {
    OSTREL_TASK_ENTRY* task = add_bt_task(77);
    const std::string tasks =
        task_el(1001, "1", "5000",
                "ostrel_url=\"http%3A%2F%2Fdl.ostrel.nimbera.invalid%2Fget%3Fx%3D1%26fid%3DABC%26h%3Dcdn.invalid%26"
                "f%3Dname.mkv\" cookie=\"sid=xyz\" url=\"bt://0123456789012345678901234567890123456789/3\"") +
        "<task id=\"1002\" taskname=\"a%3Ab\" filesize=\"1\" filetype=\"30\" download_status=\"5\" progress=\"0\" "
        "vod=\"0\" url=\"short/9\"/>\n";
    std::string cookie_seen;
    OSTREL_XML_BT_LIST_READ st = bt_state(77);
    st.cookie_user = &cookie_seen;
    // The lambda captures nothing and reaches cookie_seen through the user pointer. It keeps the
    // first value it is given, which arrives bare, while the sub-file's own cookie field gets a
    // "Cookie: " prefix.
    st.on_cookie = [](void* user, const char* v) {
        auto* s = static_cast<std::string*>(user);
        if (s->empty()) *s = v;
    };
    ASSERT_EQ(ostrel_xml_read_bt_list_file(gz(bt_reply(tasks)).c_str(), 1, &st), 0);
    EXPECT_EQ(st.head.result, 0);
    EXPECT_EQ(st.list_num, 2u);
    // Taken from the reply's attribute, not counted; head.count below is the number of tasks read.
    EXPECT_EQ(st.total_num, 5u);
    EXPECT_EQ(st.head.count, 2u);
    EXPECT_EQ(cookie_seen, "sid=xyz");
    ASSERT_EQ(task->files.size(), 2u);
    const OZR_OSTREL_BT_FILE_INFO* f = task->files.at(1001);
    EXPECT_STREQ(f->name, "Sub file.mkv");
    EXPECT_EQ(uint64_t{f->size}, 1048576u);
    EXPECT_STREQ(f->file_type, "mkv");
    EXPECT_EQ(test_util::hex(f->cid, 20), "ffeeddccbbaa99887766554433221100ffeeddcc");
    EXPECT_EQ(test_util::hex(f->gcid, 20), "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(f->state, OSTREL_STATE_DOWNLOADING);
    EXPECT_EQ(f->progress, 5000u);
    EXPECT_EQ(f->playable, 1u);
    EXPECT_STREQ(f->download_url, "http://cdn.invalid/name.mkv?fid=ABC");
    EXPECT_STREQ(f->cookie, "Cookie: sid=xyz");
    EXPECT_EQ(f->file_index, 3u);
    const OZR_OSTREL_BT_FILE_INFO* g = task->files.at(1002);
    // "%3A" decodes to a colon, which is then replaced by "_".
    EXPECT_STREQ(g->name, "a_b");
    EXPECT_STREQ(g->file_type, "");
    EXPECT_EQ(g->state, OSTREL_STATE_PAUSED);
    EXPECT_EQ(g->playable, 0u);
    EXPECT_EQ(g->file_index, 0u);

    // A second reply naming 1001 again changes only its state and progress.
    OSTREL_XML_BT_LIST_READ again = bt_state(77);
    // Every attribute differs from the first reply, so a field that is wrongly overwritten shows
    // up. The checks below go through the old pointer f, and so also need the entry to be updated
    // in place.
    const std::string changed =
        "<task id=\"1001\" taskname=\"Other.avi\" filesize=\"9\" filetype=\"12\" "
        "download_status=\"2\" progress=\"10000\" vod=\"0\"/>\n";
    ASSERT_EQ(ostrel_xml_read_bt_list_file(plain(bt_reply(changed)).c_str(), 0, &again), 0);
    EXPECT_EQ(again.head.result, 0);
    ASSERT_EQ(task->files.size(), 2u);
    EXPECT_EQ(f->state, OSTREL_STATE_FINISHED);
    EXPECT_EQ(f->progress, 10000u);
    EXPECT_STREQ(f->name, "Sub file.mkv");
    EXPECT_EQ(uint64_t{f->size}, 1048576u);
    // vod="0" in the second reply does not take the flag away.
    EXPECT_EQ(f->playable, 1u);
}

TEST_F(OstrelXml, DownloadStatusTable) {
    // Indexed by download_status, with the state values written as numbers to pin them down: 1
    // gives 2 (downloading), 2 gives 8 (finished), 5 gives 4 (paused), and 3, 4, 6 and 7 all give
    // 16.
    const uint32_t expected[] = {1, 2, 8, 16, 16, 4, 16, 16};
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(ostrel_xml_download_state(s), expected[s]) << s;
    OSTREL_TASK_ENTRY* task = add_bt_task(5);
    std::string tasks;
    // Ids run from 100 to 107, so id minus 100 is the status that the task was sent with.
    for (uint32_t s = 0; s < 8; ++s) tasks += task_el(100 + s, std::to_string(s));
    OSTREL_XML_BT_LIST_READ st = bt_state(5);
    ASSERT_EQ(ostrel_xml_read_bt_list_file(plain(bt_reply(tasks, "list_num=\"8\" total_num=\"8\"")).c_str(), 0, &st),
              0);
    ASSERT_EQ(task->files.size(), 8u);
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(task->files.at(100 + s)->state, expected[s]) << s;
}

TEST_F(OstrelXml, LongTaskNameKeepsItsExtension) {
    // Room for 511 bytes of name and the terminator.
    char out[512];
    // 600 bytes of three-byte characters, escaped, ending in ".mkv".
    std::string raw;
    while (raw.size() < 600 - 4) raw += "\xE4\xB8\xAD";
    // The loop stops at 597 bytes, the first multiple of 3 not below 596. This cuts back to 594,
    // still whole characters, so the value with ".mkv" is 598 bytes and has to be shortened.
    raw.resize(596 - (596 % 3));
    std::string value = raw + ".mkv";
    ostrel_xml_task_name(value.c_str(), out);
    const std::string name(out);
    EXPECT_LE(name.size(), 511u);
    EXPECT_EQ(name.substr(name.size() - 4), ".mkv");
    // With the four bytes of ".mkv" taken off, a remainder would mean that a three-byte character
    // was cut in two.
    EXPECT_EQ((name.size() - 4) % 3, 0u);  // whole characters only
    // Without a short extension the value is cut to 511 bytes of whole characters.
    ostrel_xml_task_name(raw.c_str(), out);
    // 170 characters of 3 bytes make 510; one more would need 513 and pass the limit of 511.
    EXPECT_EQ(std::strlen(out), 510u);
    // Escaped text decodes; file-name characters become "_".
    ostrel_xml_task_name("a%2Fb%3Fc.txt", out);
    EXPECT_STREQ(out, "a_b_c.txt");
}

TEST_F(OstrelXml, BadRepliesGiveTheirStatusAndKeepWhatWasRead) {
    struct Case {
        const char* what;
        std::string xml;
        int32_t result;
        size_t files;  // sub-files in the map afterwards
    };
    const std::string one = task_el(1);
    // Forty nested elements, every one of them closed, so the depth is the only thing wrong with
    // this reply.
    std::string deep = "<x>";
    for (int i = 0; i < 40; ++i) deep += "<d>";
    for (int i = 0; i < 40; ++i) deep += "</d>";
    deep += "</x>";
    // The files column shows that tasks read before an error stay in the map. "cut short" drops
    // the last 30 bytes, which leaves the text ending right after "</tasklist>": the task is
    // complete, but Command and the root never close. In "not xml" the escape \x02 ends by itself,
    // as "g" is no hex digit.
    const Case cases[] = {
        {"wrong root", "<Other><Command id=\"getbtlist_resp\" result=\"0\"/></Other>", 107523, 0},
        {"wrong command", bt_reply(one, "list_num=\"1\" total_num=\"1\"", "id=\"getplayurl_resp\" result=\"0\""),
         107523, 0},
        {"no command id", bt_reply(one, "list_num=\"1\" total_num=\"1\"", "result=\"0\""), 107523, 0},
        {"no command", "<OstrelProtocol/>", 107523, 0},
        {"server result", bt_reply(one, "list_num=\"1\"", "id=\"getbtlist_resp\" result=\"17\""), 17, 0},
        {"empty list_num", bt_reply(one, "list_num=\"\""), 107525, 0},
        {"empty id", bt_reply(one + "<task id=\"\" filesize=\"1\"/>"), 107525, 1},
        {"empty progress", bt_reply(one + "<task id=\"9\" progress=\"\"/>"), 107525, 1},
        {"cut short", bt_reply(one).substr(0, bt_reply(one).size() - 30), 107523, 1},
        {"too deep", bt_reply(one + "<task id=\"8\">" + deep + "</task>"), 107523, 1},
        {"not xml", "\x01\x02garbage", 107523, 0},
    };
    for (const Case& c : cases) {
        // The cases share one store and need distinct ids. file_no_ grows by one with each plain
        // call below, giving 900, 901 and so on, so the id has to be taken before the reply is
        // written.
        OSTREL_TASK_ENTRY* task = add_bt_task(900 + file_no_);
        OSTREL_XML_BT_LIST_READ st = bt_state(task->info.task_id);
        // The call returns 0 even for a bad reply; the verdict is in st.head.result. ASSERT stops
        // at the first case whose file could not be handled at all.
        ASSERT_EQ(ostrel_xml_read_bt_list_file(plain(c.xml).c_str(), 0, &st), 0) << c.what;
        EXPECT_EQ(st.head.result, c.result) << c.what;
        EXPECT_EQ(task->files.size(), c.files) << c.what;
        if (c.result == 17) {
            EXPECT_EQ(st.head.http_status, 17u);
        }
    }
}

TEST_F(OstrelXml, CompressedRepliesThatDoNotInflate) {
    // Not gzip at all: the inflation error, the file left as it was.
    const std::string p = plain(bt_reply(task_el(1)));
    // No task with this id is in the store, which does not matter here because inflation fails
    // before any task is read.
    OSTREL_XML_BT_LIST_READ st = bt_state(1);
    EXPECT_EQ(ostrel_xml_read_bt_list_file(p.c_str(), 1, &st), -1);
    EXPECT_EQ(test_util::read_text(p), bt_reply(task_el(1)));

    // A gzip body that inflates past the bound is refused before any reading.
    const std::string bomb = dir_.file("bomb.gz");
    int status = -1;
    // Asks for a body that inflates to 1 MiB more than the limit.
    fake("bomb " + bomb + " " + std::to_string(OSTREL_XML_MAX_FILE + 1024 * 1024), &status);
    ASSERT_EQ(status, 0);
    const auto before = test_util::read_file(bomb);
    // The compressed file is tiny, so the refusal below has to come from the inflated size and not
    // from the size on disk.
    EXPECT_LT(before.size(), 64u * 1024);
    OSTREL_XML_BT_LIST_READ b = bt_state(1);
    // An oversized gzip body is reported by the return value, with a code other than the -1 for
    // data that is not gzip. The file has to stay as it was, with no temporary file left beside
    // it.
    EXPECT_EQ(ostrel_xml_read_bt_list_file(bomb.c_str(), 1, &b), OSTREL_XML_ERR_BAD_REPLY);
    EXPECT_EQ(test_util::read_file(bomb), before);
    EXPECT_FALSE(test_util::file_exists(bomb + ".tmp"));

    // A plain file above the bound is refused too.
    const std::string big = dir_.file("big.xml");
    // The comment's filler alone reaches the limit and the markup adds 40 bytes. The document is
    // well formed, so only its size can be the reason for refusal.
    test_util::write_file(big, "<OstrelProtocol><!--" + std::string(OSTREL_XML_MAX_FILE, 'x') + "--></OstrelProtocol>");
    OSTREL_XML_BT_LIST_READ c = bt_state(1);
    // Unlike the gzip case, the call itself returns 0 here and the error is found in head.result.
    EXPECT_EQ(ostrel_xml_read_bt_list_file(big.c_str(), 0, &c), 0);
    EXPECT_EQ(c.head.result, OSTREL_XML_ERR_BAD_REPLY);
}

// Nothing is appended to the store first. The reply still reads as good and its list_num is
// reported, but the tasks have nowhere to go and no entry is created for them.
TEST_F(OstrelXml, ReplyForATaskThatLeftTheStore) {
    OSTREL_XML_BT_LIST_READ st = bt_state(404);
    ASSERT_EQ(ostrel_xml_read_bt_list_file(plain(bt_reply(task_el(1) + task_el(2))).c_str(), 0, &st), 0);
    EXPECT_EQ(st.head.result, 0);
    EXPECT_EQ(st.list_num, 2u);
    EXPECT_TRUE(store_.tasks.empty());
}

std::string play_reply(const std::string& body, const std::string& command = "id=\"getplayurl_resp\" result=\"0\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<OstrelProtocol Version=\"1.0\"><Command " + command + ">" +
           body + "</Command></OstrelProtocol>";
}

// The three address elements have different hosts and video times (3600, 1800 and 60), so a test
// can tell which one was read. list_num says 2 while three files follow. The string is built from
// the two hash constants when the program starts, so it has to stay below them in the file.
const std::string kPlayBody =
    "<play_url normal_bit_rate=\"\" normal_filesize=\"100\" normal_url=\"http://p.invalid/n\" "
    "middle_bit_rate=\"800\" middle_filesize=\"200\" middle_url=\"http://p.invalid/m\" mobile1_bit_rate=\"300\" "
    "mobile1_filesize=\"300\" mobile1_url=\"http://p.invalid/1\" mobile2_bit_rate=\"\" mobile2_filesize=\"\" "
    "mobile2_url=\"http://p.invalid/2\" video_time=\"3600\"/>"
    "<ts_url normal_bit_rate=\"1000\" normal_filesize=\"11\" normal_url=\"http://t.invalid/n\" high_bit_rate=\"2000\" "
    "high_filesize=\"22\" high_url=\"http://t.invalid/h\" video_time=\"1800\"/>"
    "<mp4_url normal_bit_rate=\"1\" normal_url=\"http://m.invalid/n\" high_url=\"http://m.invalid/h\" "
    "video_time=\"60\"/>"
    "<fpfilelist list_num=\"2\">"
    "<file section=\"0\" filesize=\"10\" cid=\"" +
    kCidHex + "\" gcid=\"" + kGcidHex +
    "\" video_time=\"5\" bit_rate=\"6\" url=\"http://s.invalid/0\"/>"
    "<file section=\"1\" filesize=\"20\" cid=\"" +
    kCidHex + "\" gcid=\"" + kGcidHex +
    "\" video_time=\"7\" bit_rate=\"8\" url=\"http://s.invalid/1\"/>"
    "<file section=\"2\" filesize=\"30\" cid=\"" +
    kCidHex + "\" gcid=\"" + kGcidHex +
    "\" video_time=\"9\" bit_rate=\"10\" url=\"http://s.invalid/2\"/>"
    "</fpfilelist>";

TEST_F(OstrelXml, PlayUrlReplyBySelectedVideoType) {
    OZR_OSTREL_PLAY_URL_RESULT out{};
    OSTREL_XML_PLAY_URL_READ st{};
    st.out = &out;
    st.video_type = 1;
    // Old values are planted before the read to tell a field that is cleared from one that is left
    // alone. Slots 0 to 3 stand for normal, middle, mobile1 and mobile2, and the reply gives empty
    // bit rates for the first and last.
    out.quality[0].bit_rate = 99;
    out.quality[3].bit_rate = 99;
    out.quality[3].file_size = 42;
    ASSERT_EQ(ostrel_xml_read_play_url_file(gz(play_reply(kPlayBody)).c_str(), 1, &st), 0);
    EXPECT_EQ(st.head.result, 0);
    EXPECT_EQ(out.video_time, 3600u);
    EXPECT_EQ(out.quality[0].bit_rate, 0u);  // an empty normal bit rate clears it
    EXPECT_EQ(out.quality[0].file_size, 100u);
    EXPECT_STREQ(out.quality[0].url, "http://p.invalid/n");
    EXPECT_EQ(out.quality[1].bit_rate, 800u);
    EXPECT_STREQ(out.quality[1].url, "http://p.invalid/m");
    EXPECT_EQ(out.quality[2].file_size, 300u);
    EXPECT_EQ(out.quality[3].bit_rate, 0u);
    EXPECT_EQ(out.quality[3].file_size, 42u);  // other empty values leave the field
    // The list_num attribute sets the number of segments, not the three file elements that follow.
    ASSERT_EQ(out.segment_count, 2u);
    ASSERT_NE(out.segments, nullptr);
    EXPECT_EQ(out.segments[0].size, 10u);
    EXPECT_EQ(out.segments[1].video_time, 7u);
    EXPECT_EQ(out.segments[1].bit_rate, 8u);
    EXPECT_STREQ(out.segments[1].url, "http://s.invalid/1");  // the third file fills nothing
    EXPECT_EQ(test_util::hex(out.segments[0].gcid, 20), "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(st.head.count, 2u);
    // The caller releases the segments after each read, and only once it has finished looking at
    // them.
    ostrel_xml_free_segments(&out);

    OZR_OSTREL_PLAY_URL_RESULT ts{};
    OSTREL_XML_PLAY_URL_READ t{};
    t.out = &ts;
    // 2 selects ts_url, where normal fills slot 0 and high fills slot 1. 1 selected play_url
    // above, and 4 selects mp4_url below.
    t.video_type = 2;
    ASSERT_EQ(ostrel_xml_read_play_url_file(plain(play_reply(kPlayBody)).c_str(), 0, &t), 0);
    EXPECT_EQ(t.head.result, 0);
    EXPECT_EQ(ts.video_time, 1800u);
    EXPECT_EQ(ts.quality[0].bit_rate, 1000u);
    EXPECT_STREQ(ts.quality[0].url, "http://t.invalid/n");
    EXPECT_EQ(ts.quality[1].file_size, 22u);
    EXPECT_STREQ(ts.quality[1].url, "http://t.invalid/h");
    EXPECT_STREQ(ts.quality[2].url, "");  // "play_url" is not read
    ostrel_xml_free_segments(&ts);

    OZR_OSTREL_PLAY_URL_RESULT mp4{};
    OSTREL_XML_PLAY_URL_READ m{};
    m.out = &mp4;
    m.video_type = 4;
    ASSERT_EQ(ostrel_xml_read_play_url_file(plain(play_reply(kPlayBody)).c_str(), 0, &m), 0);
    EXPECT_EQ(mp4.video_time, 60u);
    EXPECT_STREQ(mp4.quality[1].url, "http://m.invalid/h");
    ostrel_xml_free_segments(&mp4);
}

TEST_F(OstrelXml, PlayUrlErrors) {
    struct Case {
        const char* what;
        std::string xml;
        int32_t result;
    };
    // The count in "absurd list" still fits in 32 bits (the largest is 4294967295), so it has to
    // be refused for its size and not as an unreadable number. "cut short" ends at byte 200,
    // inside the play_url tag, so that element is never complete.
    const Case cases[] = {
        {"wrong command", play_reply("", "id=\"getbtlist_resp\" result=\"0\""), 107523},
        {"server result", play_reply(kPlayBody, "id=\"getplayurl_resp\" result=\"3\""), 3},
        {"empty segment url", play_reply("<fpfilelist list_num=\"1\"><file url=\"\"/></fpfilelist>"), 107525},
        {"empty segment cid", play_reply("<fpfilelist list_num=\"1\"><file cid=\"\"/></fpfilelist>"), 107525},
        {"absurd list", play_reply("<fpfilelist list_num=\"4000000000\"/>"), 107523},
        {"cut short", play_reply(kPlayBody).substr(0, 200), 107523},
    };
    for (const Case& c : cases) {
        OZR_OSTREL_PLAY_URL_RESULT out{};
        OSTREL_XML_PLAY_URL_READ st{};
        st.out = &out;
        st.video_type = 1;
        ASSERT_EQ(ostrel_xml_read_play_url_file(plain(c.xml).c_str(), 0, &st), 0) << c.what;
        EXPECT_EQ(st.head.result, c.result) << c.what;
        // Called for failed reads too, since a reply can go wrong after its segment list has
        // begun.
        ostrel_xml_free_segments(&out);
    }
}

}  // namespace
