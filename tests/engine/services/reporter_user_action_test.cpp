// User-action journal, its batches and the online report, against a fake
// embedded-report hub on 127.0.0.1; the journal read back as bytes.
#include "engine/services/reporter_user_action.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <set>

#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/reporter_test_util.h"
#include "engine/services/services_errcode.h"
#include "ozr_api.h"
#include "platform/device_facts.h"

namespace {

using namespace reptest;

// ---- the journal as bytes ----

struct Record {
    // Counted from the start of the file to the record's head, not to its body, so the first
    // record of a journal has offset 16.
    uint64_t offset;
    Bytes body;  // the L bytes after the 12-byte head
};

struct Journal {
    // Offset of the oldest record not yet acknowledged. It is 16 in a new journal. A larger value
    // means that the records below it have been acknowledged but still take up room in the file.
    uint64_t first = 0;
    // Second word of the head; the tests expect 0 in a new journal and in one that has been
    // emptied.
    uint64_t batch_end = 0;
    std::vector<Record> records;  // every whole record from offset 16
    // Length of the whole file. It exceeds the end of the last entry in `records` when the file
    // ends in a torn or damaged record, so a size of 16 is the test for a truly empty journal.
    uint64_t size = 0;
};

// Joins two little-endian halves, the low one first. The high half is widened before the shift, as
// shifting a 32-bit value by 32 is undefined.
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Walks the file on its own, without the engine's reader, so a mistake in the engine cannot hide
// itself. A file too short for the 16-byte head gives zero offsets and no records, which lets
// callers poll a journal that is still being created.
Journal read_journal(const std::string& path) {
    const Bytes b = test_util::read_file(path);
    Journal j;
    j.size = b.size();
    if (b.size() < 16) return j;
    j.first = le64(&b[0]);
    j.batch_end = le64(&b[8]);
    size_t at = 16;
    while (at + 12 <= b.size()) {
        // The record head is three 32-bit words and the length is the third, hence the 8. The
        // length counts the body alone.
        const uint32_t l = le32(&b[at + 8]);
        // A length that runs past the end of the file stops the walk: nothing after it can be
        // located, because each record is found through the length of the one before.
        if (at + 12 + l > b.size()) break;
        j.records.push_back(
            Record{at, Bytes(b.begin() + static_cast<long>(at + 12), b.begin() + static_cast<long>(at + 12 + l))});
        // A body of 1,000 bytes at offset 16 puts the next head at 16 + 12 + 1,000 = 1,028.
        at += 12 + l;
    }
    return j;
}

// A record's fields.
struct Action {
    // 9101 for a user action. It is the first field of the body, which is what lets a batch be
    // told from an online report.
    uint32_t code = 0;
    std::string version;
    Bytes peer;
    uint32_t time = 0;
    uint32_t action = 0;
    uint32_t source = 0;
    Bytes data;
    uint32_t partner = 0;
    // True when every field could be read and no byte was left over. Check it before trusting the
    // other fields, since a short body still yields an Action.
    bool whole = false;
};

// The reads must stay in this order, for the fields carry no tags: version, peer and data have a
// length in front of them, the rest are plain 32-bit words.
Action parse_action(const Bytes& body) {
    Fields f(body);
    Action a;
    a.code = f.u32();
    a.version = f.text();
    a.peer = f.blob();
    a.time = f.u32();
    a.action = f.u32();
    a.source = f.u32();
    a.data = f.blob();
    a.partner = f.u32();
    a.whole = f.ok() && f.left() == 0;
    return a;
}

// A record of L bytes as the journal holds it.
Bytes raw_record(uint32_t l, uint8_t fill) {
    // Takes 12 + l bytes in all. The one fill byte serves as the record's mark, so a test can tell
    // which records survived by looking at body[0].
    Bytes r;
    put32(&r, 1);
    put32(&r, 0);
    put32(&r, l);
    r.insert(r.end(), l, fill);
    return r;
}

Bytes journal_head(uint64_t first, uint64_t batch_end) {
    Bytes h;
    put64(&h, first);
    put64(&h, batch_end);
    return h;
}

// The records of a batch payload: each {u32 L, L bytes}.
std::vector<Bytes> batch_records(const Bytes& payload) {
    // In a batch the 12-byte head of the journal is gone and just the length is left in front of
    // each body. The loop ends at the end of the payload or at the first read that fails, so a
    // malformed payload cannot keep it running.
    std::vector<Bytes> out;
    Fields f(payload);
    while (f.left() > 0 && f.ok()) out.push_back(f.blob());
    return out;
}

// Ties the three places a record passes through: `add` puts it in the journal, `send_batch` starts
// its way to the hub, and `batches` reads back what arrived. Tests compare the ends with
// `read_journal`, and poll where the acknowledgement may still be on its way.
class UserActions : public ReporterEngineTest {
  protected:
    FakeHub emb_{accept_all};
    // Just the embedded-report channel has a hub here; the other channels get port 0.
    uint16_t hub_port(int32_t channel) override { return channel == REPORTER_CHANNEL_EMB_HUB ? emb_.port() : 0; }

    void SetUp() override {
        // A failed ASSERT returns from the base SetUp alone, so without this wrapper the rest
        // would run on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(ReporterEngineTest::SetUp());
        ASSERT_EQ(0, reporter_set_user_action_dir(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
    }

    std::string journal_path() const { return dir_.file("uac"); }

    int32_t add(int32_t source, int32_t action, const std::string& data = "") {
        // Starts at a value that no test expects, so a call that did not run shows up as a
        // failure. The lambda writes to this local by reference and must therefore have finished
        // when on_engine returns.
        int32_t ret = -100;
        socktest::on_engine(
            [&] { ret = reporter_add_user_action(source, action, data.data(), static_cast<uint32_t>(data.size())); });
        return ret;
    }

    int32_t send_batch() {
        int32_t ret = -100;
        socktest::on_engine([&] { ret = reporter_send_user_actions(); });
        return ret;
    }

    // The batches the hub has seen, each as its records.
    std::vector<std::vector<Bytes>> batches() {
        std::vector<std::vector<Bytes>> out;
        for (const Request& r : emb_.requests()) {
            Envelope e;
            // The first four payload bytes are the length of the first record, so its code lies at
            // byte 4. Online reports, which carry 9103 there, are passed over, as is a body that
            // does not open or is too short to hold a code.
            if (!open_envelope(r.body, &e) || e.payload.size() < 8 || le32(&e.payload[4]) != 9101) continue;
            auto records = batch_records(e.payload);
            // The envelope states the number of records separately from the payload; the two must
            // agree.
            EXPECT_EQ(e.count, records.size());
            out.push_back(records);
        }
        return out;
    }
};

TEST_F(UserActions, FirstRecordCreatesTheJournalWithItsHead) {
    socktest::on_engine([] { reporter_set_ui_info("3.4.5", 12, 77); });
    // The clock is read on both sides of the call, so the stamp in the record can be checked
    // without knowing the exact second.
    uint32_t before = 0;
    pw_time(&before);
    ASSERT_EQ(0, add(1, 2, "abc"));
    uint32_t after = 0;
    pw_time(&after);
    const Journal j = read_journal(journal_path());
    EXPECT_EQ(16u, j.first);
    EXPECT_EQ(0u, j.batch_end);
    ASSERT_EQ(1u, j.records.size());
    EXPECT_EQ(16u, j.records[0].offset);
    // Head, one record head and one body account for the whole file, so nothing trails the record.
    EXPECT_EQ(j.size, 16 + 12 + j.records[0].body.size());
    const Bytes file = test_util::read_file(journal_path());
    // The first two words of the record's head sit right after the 16-byte file head, at 16 and
    // 20; read_journal does not look at them.
    EXPECT_EQ(1u, le32(&file[16]));
    EXPECT_EQ(0u, le32(&file[20]));
    const Action a = parse_action(j.records[0].body);
    ASSERT_TRUE(a.whole);
    EXPECT_EQ(9101u, a.code);
    char version[64] = {};
    pw_get_version(version, sizeof version);
    EXPECT_EQ(version, a.version);
    EXPECT_EQ(Bytes(16, 0), a.peer);  // the peer id is filled in when the record is sent
    EXPECT_GE(a.time, before);
    EXPECT_LE(a.time, after);
    EXPECT_EQ(2u, a.action);
    EXPECT_EQ(1u, a.source);
    EXPECT_EQ("abc", str(a.data));
    // The third argument of reporter_set_ui_info above comes back as the partner of the record.
    EXPECT_EQ(77u, a.partner);
    // A second record follows the first.
    ASSERT_EQ(0, add(201, 10, std::string(68, 'p')));
    const Journal k = read_journal(journal_path());
    ASSERT_EQ(2u, k.records.size());
    EXPECT_EQ(std::string(68, 'p'), str(parse_action(k.records[1].body).data));
}

// Checks each limit from both sides: the longest value that is taken and the first that is
// refused.
TEST_F(UserActions, DirectoryPathAndRecordLimits) {
    const std::string longest(492, 'd');
    EXPECT_EQ(0, reporter_set_user_action_dir(longest.c_str(), 492));
    const std::string too_long(493, 'd');
    EXPECT_EQ(-1, reporter_set_user_action_dir(too_long.c_str(), 493));
    EXPECT_EQ(0, reporter_set_user_action_dir("", 0));
    EXPECT_EQ(-1, add(0, 1));  // no directory: nothing is written anywhere
    ASSERT_EQ(0, reporter_set_user_action_dir(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
    // The longest record that still fits a batch, and one byte more.
    char version[64] = {};
    pw_get_version(version, sizeof version);
    // Everything in a body but the data: code 4, version length 4 and its text, peer length 4 and
    // 16 bytes, then time, action, source, data length and partner at 4 each. With a version of v
    // characters that is 48 + v, and a new field in the record must be added here too.
    const size_t fixed = 4 + 4 + std::strlen(version) + 4 + 16 + 4 + 4 + 4 + 4 + 4;
    // The oversized record goes first, while there is no journal, so the next line can show that a
    // refusal does not even create the file.
    EXPECT_EQ(-1, add(1, 1, std::string(REPORTER_UAC_RECORD_L_MAX - fixed + 1, 'x')));
    EXPECT_FALSE(test_util::file_exists(journal_path()));
    EXPECT_EQ(0, add(1, 1, std::string(REPORTER_UAC_RECORD_L_MAX - fixed, 'x')));
    EXPECT_EQ(REPORTER_UAC_RECORD_L_MAX, read_journal(journal_path()).records.at(0).body.size());
    int32_t ret = -100;
    // A null pointer with a non-zero length is reported as a bad argument, unlike the -1 for a
    // record that is too long.
    socktest::on_engine([&] { ret = reporter_add_user_action(1, 1, nullptr, 4); });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ret);
}

// A journal of `size` bytes: the head, then records of 1,000 bytes and one
// to make up the size.
Bytes journal_of(uint64_t size, uint64_t first) {
    // `first` goes into the head as it is given, so a caller can mark leading records as
    // acknowledged.
    Bytes b = journal_head(first, 0);
    uint8_t fill = 1;
    // Stops while there is still room for the 12-byte head of the closing record. For 1,023,999
    // bytes it writes 1,011 records, reaching 1,023,148, and the closing one gets a body of 839
    // bytes.
    while (b.size() + 1012 + 12 <= size) {
        // The fill counts from 1 and wraps at 256, so record n carries n mod 256.
        const Bytes r = raw_record(1000, fill++);
        b.insert(b.end(), r.begin(), r.end());
    }
    const Bytes last = raw_record(static_cast<uint32_t>(size - b.size() - 12), 0xEE);
    b.insert(b.end(), last.begin(), last.end());
    return b;
}

TEST_F(UserActions, FullJournalMakesRoomByDroppingTheOldest) {
    // Exactly 1,023,999 bytes: the record is still added.
    ASSERT_TRUE(test_util::write_file(journal_path(), journal_of(REPORTER_UAC_FILE_MAX, 16)));
    // The size is judged before the new record is added, so a file exactly at the limit takes one
    // more and ends above it, with record 1 still in front.
    ASSERT_EQ(0, add(1, 5, "new"));
    Journal j = read_journal(journal_path());
    EXPECT_GT(j.size, REPORTER_UAC_FILE_MAX);
    EXPECT_EQ(1u, j.records.front().body[0]);
    // One byte more than that: the oldest batch (ten records) makes room.
    const size_t before = j.records.size();
    // Now the file is over the limit. Records 1 to 10 go and the new one is added: 1,013 - 10 + 1
    // = 1,004 records, with record 11 in front.
    ASSERT_EQ(0, add(1, 6, "newer"));
    j = read_journal(journal_path());
    // The records that stay are moved down to follow the head, so the offset of the first is 16
    // again.
    EXPECT_EQ(16u, j.first);
    EXPECT_LE(j.size, REPORTER_UAC_FILE_MAX + REPORTER_UAC_WORK_SIZE);
    EXPECT_EQ(before - 10 + 1, j.records.size());
    EXPECT_EQ(11u, j.records.front().body[0]);
    EXPECT_EQ("newer", str(parse_action(j.records.back().body).data));
    // A journal that is full of acknowledged records only loses those.
    ASSERT_TRUE(test_util::write_file(journal_path(), journal_of(REPORTER_UAC_FILE_MAX + 500, 16 + 1012 * 900)));
    ASSERT_EQ(0, add(1, 7, "last"));
    j = read_journal(journal_path());
    EXPECT_EQ(16u, j.first);
    // The head pointed past 900 records, so number 901 is now in front; its fill is 901 mod 256 =
    // 133. No unacknowledged record was given up, though the file was over the limit.
    EXPECT_EQ(901u % 256, j.records.front().body[0]);
    EXPECT_EQ("last", str(parse_action(j.records.back().body).data));
    EXPECT_FALSE(test_util::file_exists(journal_path() + ".tmp"));
}

TEST_F(UserActions, TwelveRecordsGoOutAsTwoBatchesAndLeaveTheJournal) {
    for (int i = 0; i < 12; ++i) ASSERT_EQ(0, add(1, i, "data " + std::to_string(i)));
    // Taken before sending, because the records leave the journal once they are acknowledged and
    // could not be compared afterwards.
    const Journal before = read_journal(journal_path());
    ASSERT_EQ(12u, before.records.size());
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(emb_.wait_requests(2));  // the second batch goes as soon as the first is acknowledged
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    const auto sent = batches();
    ASSERT_EQ(2u, sent.size());
    ASSERT_EQ(10u, sent[0].size());
    ASSERT_EQ(2u, sent[1].size());
    Envelope e;
    ASSERT_TRUE(open_envelope(emb_.requests()[0].body, &e));
    EXPECT_EQ(1u, e.compressed);  // ten alike records compress
    EXPECT_LE(e.raw.size(), REPORTER_UAC_COMPRESS_ROOM);
    // The length in the envelope counts 8 bytes more than the raw content.
    EXPECT_EQ(e.raw.size() + 8, e.length);
    const std::string id = peer_id();
    for (size_t i = 0; i < 12; ++i) {
        // A batch holds at most ten records, so number 10 is the first of the second batch and
        // number 11 its second.
        const Bytes& got = i < 10 ? sent[0][i] : sent[1][i - 10];
        Action a = parse_action(got);
        ASSERT_TRUE(a.whole) << i;
        EXPECT_EQ(id, str(a.peer)) << i;
        // Apart from the peer id, the bytes of the journal.
        Action stored = parse_action(before.records[i].body);
        EXPECT_EQ(stored.data, a.data);
        EXPECT_EQ(stored.time, a.time);
        EXPECT_EQ(i, a.action);
    }
    // The hub may have answered before the engine has dealt with the answer, so the journal is
    // polled. 16 bytes is the head alone.
    EXPECT_TRUE(wait_engine([&] { return read_journal(journal_path()).size == 16; }));
    const Journal after = read_journal(journal_path());
    EXPECT_EQ(16u, after.first);
    EXPECT_EQ(0u, after.batch_end);
}

TEST_F(UserActions, DamagedRecordEmptiesTheJournalAfterTheRecordsBeforeIt) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, add(1, 40 + i));
    // A record whose length points past the end of the file.
    Bytes bad;
    // The head claims 5,000 bytes and 20 follow. Since the next record cannot be found, sending
    // takes the three whole ones in front and gives up the rest of the file.
    put32(&bad, 1);
    put32(&bad, 0);
    put32(&bad, 5000);
    bad.insert(bad.end(), 20, 0);
    Bytes file = test_util::read_file(journal_path());
    file.insert(file.end(), bad.begin(), bad.end());
    ASSERT_TRUE(test_util::write_file(journal_path(), file));
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(emb_.wait_requests(1));
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    const auto sent = batches();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(3u, sent[0].size());
    // Actions 40 to 42 were added, so 42 as the last one shows that the damage cost none of the
    // records before it.
    EXPECT_EQ(42u, parse_action(sent[0][2]).action);
    const Journal j = read_journal(journal_path());
    EXPECT_EQ(16u, j.size);
    EXPECT_EQ(16u, j.first);
    EXPECT_EQ(0u, j.batch_end);
}

TEST_F(UserActions, OneBatchAwaitedAtATime) {
    std::atomic<bool> answer{false};
    emb_.set_responder([&](const Request& r, size_t i) {
        // Holds the answer back until the test releases it, for 500 × 10 ms = 5 s at most, so a
        // failing test cannot hang the hub.
        for (int n = 0; n < 500 && !answer.load(); ++n) std::this_thread::sleep_for(10ms);
        return accept_all(r, i);
    });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, add(1, i));
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(emb_.wait_requests(1));
    ASSERT_EQ(0, send_batch());  // the first batch is still awaited: nothing more goes
    ASSERT_EQ(0, add(1, 3));
    // Still returns 0 though nothing is sent: an awaited batch is not an error for the caller.
    ASSERT_EQ(0, send_batch());
    answer = true;
    // The acknowledgement sends the record added since.
    ASSERT_TRUE(emb_.wait_requests(2));
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    const auto sent = batches();
    ASSERT_EQ(2u, sent.size());
    // The fourth record was added after this batch had been made up and must not appear in it.
    EXPECT_EQ(3u, sent[0].size());
    ASSERT_EQ(1u, sent[1].size());
    EXPECT_EQ(3u, parse_action(sent[1][0]).action);
    EXPECT_EQ(16u, read_journal(journal_path()).size);
}

TEST_F(UserActions, UnacknowledgedBatchGoesAgainAfterARestartAndAnAcknowledgedOneNever) {
    // Every request is answered with a server error, so the batch reaches the hub but is not
    // acknowledged.
    emb_.set_responder([](const Request&, size_t) {
        Answer a;
        a.segments.push_back(http_reply(Bytes(12, 0), "HTTP/1.1 500 Down"));
        return a;
    });
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, add(1, i));
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(emb_.wait_requests(2));  // two tries, then the packet is dropped
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    Journal j = read_journal(journal_path());
    // The offset has not moved and both records are there: giving up on the packet does not give
    // up the records.
    EXPECT_EQ(16u, j.first);
    EXPECT_EQ(2u, j.records.size());
    stop_reporter();
    emb_.set_responder(accept_all);
    ASSERT_EQ(0, start_reporter());
    ASSERT_EQ(0, add(1, 2));
    ASSERT_EQ(0, send_batch());
    // Two failed tries came before the restart, so the third request is the first of the new run.
    ASSERT_TRUE(emb_.wait_requests(3));
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    auto sent = batches();
    ASSERT_EQ(3u, sent.size());
    ASSERT_EQ(3u, sent[2].size());  // the unacknowledged two and the new one
    EXPECT_EQ(16u, read_journal(journal_path()).size);
    stop_reporter();
    ASSERT_EQ(0, start_reporter());
    // Sending from an empty journal succeeds and does nothing.
    ASSERT_EQ(0, send_batch());
    // That nothing is sent cannot be waited for, so the engine gets a fixed time in which a wrong
    // request would show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(3u, emb_.request_count());  // nothing acknowledged goes again
}

TEST_F(UserActions, TornRecordAtTheEndIsCutOffBeforeTheNextOne) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, add(1, 60 + i));
    Bytes file = test_util::read_file(journal_path());
    // The length up to the end of the last whole record, which is where the next record has to
    // start.
    const size_t whole = file.size();
    Bytes torn;
    put32(&torn, 1);
    put32(&torn, 0);
    put32(&torn, 100);
    torn.insert(torn.end(), 50, 9);  // the crash came half-way through the record
    file.insert(file.end(), torn.begin(), torn.end());
    ASSERT_TRUE(test_util::write_file(journal_path(), file));
    // A new run: the check looks at the journal again.
    ASSERT_EQ(0, reporter_set_user_action_dir(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
    // Without the cut, this record would lie behind the 62 torn bytes, and a reader would take its
    // first bytes for the rest of the torn body.
    ASSERT_EQ(0, add(1, 62));
    const Journal j = read_journal(journal_path());
    ASSERT_EQ(3u, j.records.size());
    EXPECT_EQ(whole, j.records[2].offset);
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(emb_.wait_requests(1));
    const auto sent = batches();
    ASSERT_EQ(3u, sent.at(0).size());
    EXPECT_EQ(62u, parse_action(sent[0][2]).action);
    EXPECT_TRUE(wait_engine([&] { return read_journal(journal_path()).size == 16; }));
    // A torn record met first by a batch is cut off too: the whole ones go.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(0, add(1, 70 + i));
    // This time no record is added before sending, so the batch code itself has to find the torn
    // tail.
    file = test_util::read_file(journal_path());
    file.insert(file.end(), torn.begin(), torn.end());
    ASSERT_TRUE(test_util::write_file(journal_path(), file));
    ASSERT_EQ(0, reporter_set_user_action_dir(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
    ASSERT_EQ(0, send_batch());
    // One request from the first half and two batches, of ten and two records, from this one.
    ASSERT_TRUE(emb_.wait_requests(3));
    EXPECT_TRUE(wait_engine([&] { return read_journal(journal_path()).size == 16; }));
    const auto again = batches();
    ASSERT_EQ(3u, again.size());
    EXPECT_EQ(10u, again[1].size());
    ASSERT_EQ(2u, again[2].size());
    // The twelve actions run from 70 to 81.
    EXPECT_EQ(81u, parse_action(again[2][1]).action);
}

TEST_F(UserActions, JournalSurvivesAKilledWriterWithNothingLostOrSentTwice) {
    const std::string path = journal_path();
    // A forked child has just the thread that called fork, so it calls the journal function
    // directly and not through on_engine.
    const pid_t child = ::fork();
    if (child == 0) {
        // Far more records than the parent waits for, so that the kill is likely to come while the
        // child is still writing.
        for (int i = 0; i < 100000; ++i) reporter_add_user_action(7, i, "kill test", 9);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Waits up to 2,000 × 5 ms = 10 s, reading the file again each time while the child writes to
    // it.
    for (int i = 0; i < 2000 && read_journal(path).records.size() < 25; ++i) std::this_thread::sleep_for(5ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read after waitpid, when the writer is gone and the file can no longer change. A record cut
    // short by the kill is not in this list, and so not in `expected`.
    const Journal killed = read_journal(path);
    ASSERT_GE(killed.records.size(), 25u);
    std::vector<uint32_t> expected;
    for (const Record& r : killed.records) expected.push_back(parse_action(r.body).action);
    // The restarted engine appends one more and sends everything.
    ASSERT_EQ(0, reporter_set_user_action_dir(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
    ASSERT_EQ(0, add(7, 999999));
    expected.push_back(999999);
    ASSERT_EQ(0, send_batch());
    ASSERT_TRUE(wait_engine([&] { return read_journal(path).size == 16; }));
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB));
    std::vector<uint32_t> got;
    for (const auto& batch : batches()) {
        for (const Bytes& r : batch) got.push_back(parse_action(r).action);
    }
    // Comparing the whole sequence catches a lost record, one sent twice and a change of order
    // alike.
    EXPECT_EQ(expected, got);
}

TEST_F(UserActions, VersionChangedExitAndUiInfo) {
    // Model and system version become part of the version text, so they are fixed here and the
    // cached device values are dropped.
    device_facts_set_model("iPhone9,1");
    device_facts_set_system_version("10.3.1");
    pw_device_clear_cache();
    socktest::on_engine([] {
        EXPECT_EQ(0, reporter_set_ui_info("2.1.0", 7, 88));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, reporter_set_ui_info(nullptr, 7, 88));
    });
    char version[64] = {};
    pw_get_version(version, sizeof version);
    // Built from the second argument 7, the first argument 2.1.0, the model and the system
    // version. The refused null call has left these values as they were.
    EXPECT_STREQ("1.8.0.0_7_2.1.0@iPhone9,1_10.3.1", version);
    char partner[16] = {};
    pw_get_partner_id_text(partner, sizeof partner);
    EXPECT_STREQ("88", partner);
    socktest::on_engine([] { reporter_set_ui_info(std::string(100, 'v').c_str(), 7, 88); });
    pw_get_version(version, sizeof version);
    // The text is cut to the 64-byte buffer, leaving 63 characters and the terminator.
    EXPECT_EQ(63u, std::strlen(version));

    socktest::on_engine([] { reporter_on_version_changed(0); });  // no journal yet: 1 and 2
    socktest::on_engine([] { reporter_on_version_changed(0); });  // unchanged: 2
    socktest::on_engine([] { reporter_on_version_changed(1); });  // changed: 1 and 2
    EXPECT_EQ(0, reporter_report_exit());
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const Record& r : read_journal(journal_path()).records) {
        const Action a = parse_action(r.body);
        seen.emplace_back(a.source, a.action);
        EXPECT_EQ(88u, a.partner);
    }
    // Pairs of source and action: 1 and 2 from the first call, 2 from the second, 1 and 2 from the
    // third, then 3 for the exit.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 1}, {0, 2}, {0, 2}, {0, 1}, {0, 2}, {0, 3}};
    EXPECT_EQ(want, seen);
    ASSERT_EQ(0, reporter_set_user_action_dir("", 0));
    EXPECT_EQ(0, reporter_report_exit());  // no directory: nothing
    // These values outlive the test, so they are put back for the tests that run after it in the
    // same process.
    device_facts_reset();
    pw_device_clear_cache();
    pw_set_version_suffix("");
    pw_set_partner_id(0);
}

TEST_F(UserActions, PublicEntryReachesTheJournalThroughBothThreads) {
    EXPECT_EQ(1624, ozr_report_user_action(1, 1, nullptr, 3));
    EXPECT_EQ(1624, ozr_report_user_action(1, 1, "x", -1));
    EXPECT_EQ(-1, ozr_report_user_action(1, 1, "x", 1));  // the download manager does not run
    ASSERT_EQ(0, ozr_start_thread(nullptr, nullptr, nullptr, nullptr));
    // Seventeen 32-bit words, 68 bytes; the journal must hold them exactly as they lie in memory.
    const uint32_t stats[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(0, ozr_report_user_action(201, 10, stats, sizeof stats));
    // Null is accepted when the length is 0, unlike the null with length 3 above.
    EXPECT_EQ(0, ozr_report_user_action(1, 2, nullptr, 0));
    ozr_stop_thread();
    // Read after the thread has been stopped, when both accepted actions must have reached the
    // file.
    const Journal j = read_journal(journal_path());
    ASSERT_EQ(2u, j.records.size());
    const Action a = parse_action(j.records[0].body);
    EXPECT_EQ(201u, a.source);
    EXPECT_EQ(10u, a.action);
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(stats), reinterpret_cast<const uint8_t*>(stats) + 68), a.data);
    EXPECT_EQ(0u, parse_action(j.records[1].body).data.size());
}

// ---- the online timer ----

class OnlineReport : public UserActions {
  protected:
    void more_settings() override { settings_set_int("reporter_setting._online_peer_report_interval", 1); }
    void SetUp() override {
        // Set before the base SetUp so that it is already in place when that one runs.
        first_tick_ms_ = 50;
        UserActions::SetUp();
    }
};

TEST_F(OnlineReport, GoesOnTheFirstAndEleventhTickWithBatchesOnEveryTick) {
    ASSERT_EQ(0, add(1, 1));
    // Two online reports and the batch with the first record.
    ASSERT_TRUE(emb_.wait_requests(3, 5000ms));
    EXPECT_TRUE(wait_engine([] { return reporter_test_online_ticks() >= 11; }));
    ASSERT_EQ(0, add(1, 2));  // goes with one of the next ticks
    EXPECT_TRUE(wait_engine([&] { return read_journal(journal_path()).size == 16; }));
    std::vector<Request> online;
    std::vector<Request> actions;
    for (const Request& r : emb_.requests()) {
        Envelope e;
        ASSERT_TRUE(open_envelope(r.body, &e));
        (le32(&e.payload[4]) == 9103 ? online : actions).push_back(r);
    }
    ASSERT_GE(online.size(), 2u);
    // One batch for each of the two records: a tick that finds the journal empty sends no batch.
    EXPECT_EQ(2u, actions.size());
    // Ten ticks of 100 ms between two online reports (a late first send on a
    // loaded machine shortens the gap, but never to a tick or two).
    const auto gap = online[1].at - online[0].at;
    EXPECT_GE(gap, 500ms);
    EXPECT_LT(gap, 5000ms);
    Envelope e;
    ASSERT_TRUE(open_envelope(online[0].body, &e));
    EXPECT_EQ(1u, e.count);
    EXPECT_EQ(0u, e.compressed);  // too small to shrink
    Fields f(e.payload);
    // The leading length leaves out its own four bytes.
    EXPECT_EQ(e.payload.size() - 4, f.u32());
    EXPECT_EQ(9103u, f.u32());
    char version[64] = {};
    pw_get_version(version, sizeof version);
    EXPECT_EQ(version, f.text());
    EXPECT_EQ(peer_id(), f.text());
    uint32_t now = 0;
    pw_time(&now);
    const uint32_t t = f.u32();
    EXPECT_LE(t, now);
    // Allows ten seconds between the making of the report and this check.
    EXPECT_GE(t + 10, now);
    EXPECT_EQ(pw_get_local_ip(), f.u32());
    EXPECT_EQ(pw_get_network_type(), f.u32());
    EXPECT_EQ(0u, f.u64());
    EXPECT_EQ(0u, f.u64());
    EXPECT_TRUE(f.ok());
    // With no bytes left over, the list of fields read above is the complete report.
    EXPECT_EQ(0u, f.left());
}

TEST_F(OnlineReport, WithoutNetworkTicksAreNotCounted) {
    pw_network_reset();
    // Long enough for several ticks, as the first would come after 50 ms.
    std::this_thread::sleep_for(400ms);
    // Starts away from 0, so the zero below must have come from the engine.
    uint32_t ticks = 99;
    socktest::on_engine([&] { ticks = reporter_test_online_ticks(); });
    EXPECT_EQ(0u, ticks);
    EXPECT_EQ(0u, emb_.request_count());
}

}  // namespace
