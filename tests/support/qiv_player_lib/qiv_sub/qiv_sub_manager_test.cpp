// Tests of the subtitle manager: the search, the recoding to UTF-8, the
// answers for embedded text packets, text files and VobSub pictures, and, end
// to end through the public API, instances that play ffmpeg-made movies with
// subtitles.
#include "qiv_sub/qiv_sub_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/qiv_player_lib/qiv_test_media.h"
#include "support/qiv_player_lib/qiv_test_bridge.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_api.h"
#include "qiv_sub/qiv_vobsub.h"

using Clock = std::chrono::steady_clock;
using qiv_test::TempDir;

namespace {

// An existing entry counts as success. errno is looked at only after mkdir has failed, so an old
// value cannot matter. One level is made per call, so parents must be created first.
bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Home folder "<tmp>/", documents folder "<tmp>/Documents": the settings of
// the platform layer point there for the test and back at the end.
class Folders {
  public:
    Folders() : dir_("qiv_sub_mgr") {
        docs_ = dir_.path() + "/Documents";
        make_dir(docs_);
        make_dir(docs_ + "/.config");
        make_dir(docs_ + "/.config/ZARero");
        // Set after the folders exist, and before a test makes its first call into the manager.
        // The object must therefore be declared ahead of the searches and loads that depend on
        // these paths.
        qiv_platform_set_home_path(dir_.path().c_str());
        qiv_platform_set_documents_path(docs_.c_str());
    }
    ~Folders() {
        qiv_platform_set_home_path(nullptr);
        qiv_platform_set_documents_path(nullptr);
    }
    const std::string& home() const { return dir_.path(); }
    const std::string& docs() const { return docs_; }
    // Ends with a slash, unlike home() and docs(), so file names are appended to it directly.
    std::string config() const { return docs_ + "/.config/"; }

  private:
    TempDir dir_;
    std::string docs_;
};

// An instance record with a software decoder context made by hand: enough
// for the manager's operations without a movie.
struct FakeInstance {
    // The instance and its decoder context are value-initialised, so everything the constructor
    // doesn't set starts as zero or null. They hold raw pointers to each other, and this struct
    // owns both.
    std::unique_ptr<tagDecObj> obj{new tagDecObj{}};
    std::unique_ptr<qiv_sw_dec_ctx> core{new qiv_sw_dec_ctx{}};
    qiv_sw_embedded_sub sub{};
    // Stays null until add_video or add_stream needs a demuxer context. The destructor frees it
    // together with its streams.
    AVFormatContext* fmt = nullptr;

    // A letter of 0 means no embedded subtitle, as the external file tests use it. The kind goes
    // straight into sub_kind_shown: 0 for nothing loaded, 1 for a stream of the movie; a load
    // later sets 3 for a text file or 4 for a VobSub pair.
    explicit FakeInstance(char letter, int32_t kind) {
        qiv_dec_select_backend_for("4.0");  // the hand-made decoder is a software one
        // The 400 places matter to the full-queue test, which pushes exactly that many packets.
        obj->q_sub_pkt = qiv_queue_create(400);
        obj->q_sub_cmd = qiv_queue_create(100);
        obj->decoder.store(core.get());
        obj->state.store(QIV_STATE_PLAYING);
        obj->sub_kind_shown.store(kind);
        core->owner = obj.get();
        core->subtitle_index = -1;
        if (letter != 0) {
            sub.type_letter = letter;
            // Points into this object, so it must not move. The unique_ptr members rule out
            // copying, and the declared destructor keeps the compiler from adding a move.
            core->embedded_sub = &sub;
        }
    }
    // The movie's video stream at `rate` frames per second.
    void add_video(AVRational rate) {
        // Reuses a context that is already there, so a video stream can be added beside a subtitle
        // stream.
        if (fmt == nullptr) fmt = avformat_alloc_context();
        AVStream* st = avformat_new_stream(fmt, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->avg_frame_rate = rate;
        core->fmt = fmt;
        core->video_stream = st;
    }
    // A demuxer context with one stream of time base 1/1000 (packet times).
    void add_stream() {
        // Makes a new context each time, so it is called at most once per instance and before any
        // add_video. The time base of 1/1000 lets push() take milliseconds directly.
        fmt = avformat_alloc_context();
        AVStream* st = avformat_new_stream(fmt, nullptr);
        st->time_base = AVRational{1, 1000};
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        core->fmt = fmt;
        core->subtitle_stream = st;
        core->subtitle_index = 0;
    }
    // Packets still waiting are popped and freed before their queue goes, as a push hands them
    // over to whoever pops them. The format context is freed last because the decoder context
    // refers to its streams.
    ~FakeInstance() {
        while (void* p = qiv_queue_pop(obj->q_sub_pkt)) qiv_dec_free_packet(static_cast<AVPacket*>(p));
        qiv_queue_destroy(obj->q_sub_pkt);
        qiv_queue_destroy(obj->q_sub_cmd);
        if (fmt != nullptr) avformat_free_context(fmt);
    }
    // Queues a packet; pts and duration in milliseconds (AV_NOPTS_VALUE: none).
    void push(const std::string& data, int64_t pts = AV_NOPTS_VALUE, int64_t duration = 0, bool key = true) {
        AVPacket* pkt = av_packet_alloc();
        // av_new_packet allocates the payload with the padding FFmpeg expects, and the bytes are
        // then copied in, so the string may go away. After a successful push the packet belongs to
        // the queue.
        ASSERT_EQ(av_new_packet(pkt, static_cast<int>(data.size())), 0);
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->pts = pts;
        pkt->dts = pts;
        pkt->duration = duration;
        pkt->stream_index = 0;
        if (key) pkt->flags |= AV_PKT_FLAG_KEY;
        ASSERT_EQ(qiv_queue_push(obj->q_sub_pkt, pkt), 0);
    }
    // One query at `seconds`; the answer's code and text.
    std::pair<int32_t, std::string> ask(double seconds) {
        // The position is passed in microseconds, so 62.5 becomes 62500000. The codes are 0 for
        // nothing to do, 1 for clear what is shown, 2 for new content and 3 for the same content
        // again. A picture answer gives an empty string, since its buffer holds pixels and not
        // text.
        qiv_sub_get_info(obj.get(), static_cast<int64_t>(seconds * 1e6), &info);
        return {info.update_flag, info.subtitle_buf != nullptr && info.subtitle_type == 0 ? info.subtitle_buf : ""};
    }
    // Kept between calls because the answer record carries the caller's picture buffer and screen
    // size from one query to the next.
    subtitle_info_tag info{};
};

class QivSubManager : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manager's state is shared by the whole process, so each test starts it anew and
        // forgets what was last shown. Otherwise a cue left by an earlier test could turn a first
        // answer of 0 into 1.
        qiv_sub_init();
        qiv_sub_reset_display();
    }
    void TearDown() override { qiv_sub_uninit(); }
};

std::string search_listing(const subtitle_match_context_tag* m) {
    // Each entry is followed by "|", so a single string comparison checks number, order and
    // content of the list at once.
    std::string out;
    for (int32_t i = 0; i < m->listed_count; ++i) out += std::string(m->listed[i]) + "|";
    return out;
}

}  // namespace

// ------------------------------------------------------------------ search --

TEST_F(QivSubManager, SearchListsMatchingFilesFirstThenOthers) {
    Folders f;
    const std::string movie = f.docs() + "/film.mkv";
    // Only film.chs.srt should be found for the movie's name. The mixed-case ending ".Srt", the
    // hidden file and the .txt file are left out, and other.ass in the configuration folder is
    // there as a file with an unrelated name.
    for (const std::string& p : {movie, f.docs() + "/film.chs.srt", f.docs() + "/film.Srt", f.docs() + "/.film.srt",
                                 f.docs() + "/film.txt", f.config() + "ZARero/other.ass"})
        ASSERT_TRUE(qiv_test::write_file(p, std::string("x")));

    qiv_sub_search_request req{};
    std::snprintf(req.movie_path, sizeof req.movie_path, "%s", movie.c_str());
    subtitle_match_context_tag* m = qiv_sub_search(&req);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(search_listing(m), f.docs() + "/film.chs.srt|" + f.config() + "ZARero/other.ass|");
    EXPECT_EQ(m->flags, 3u);
    EXPECT_STREQ(m->movie_path, movie.c_str());
    EXPECT_EQ(std::string(m->movie_folder), f.docs() + "/");
    EXPECT_STREQ(m->movie_base, "film");
    EXPECT_EQ(m->net_count, 0);
    EXPECT_EQ(m->reserved, nullptr);

    // With names_only set, the unrelated other.ass drops out and only files that share the movie's
    // base name remain.
    req.names_only = 1;
    m = qiv_sub_search(&req);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(search_listing(m), f.docs() + "/film.chs.srt|");
    EXPECT_EQ(m->flags, 3u);

    // A network movie, no path or no request: no answer.
    std::snprintf(req.movie_path, sizeof req.movie_path, "http://127.0.0.1:1/film.mkv");
    EXPECT_EQ(qiv_sub_search(&req), nullptr);
    req.movie_path[0] = '\0';
    EXPECT_EQ(qiv_sub_search(&req), nullptr);
    EXPECT_EQ(qiv_sub_search(nullptr), nullptr);
    // A name without an extension: the record as far as it got.
    std::snprintf(req.movie_path, sizeof req.movie_path, "%s/film", f.docs().c_str());
    m = qiv_sub_search(&req);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->listed_count, 0);
}

TEST_F(QivSubManager, SearchScansTheMovieFolderAndTheDocumentsFolder) {
    Folders f;
    TempDir movies("qiv_sub_movies");
    const std::string movie = movies.file("clip.mp4");
    ASSERT_TRUE(qiv_test::write_file(movie, std::string("x")));
    ASSERT_TRUE(qiv_test::write_file(movies.file("clip.en.ass"), std::string("x")));
    ASSERT_TRUE(qiv_test::write_file(f.docs() + "/clip.SRT", std::string("x")));
    ASSERT_TRUE(qiv_test::write_file(f.docs() + "/zzz.srt", std::string("x")));
    qiv_sub_search_request req{};
    std::snprintf(req.movie_path, sizeof req.movie_path, "%s", movie.c_str());
    subtitle_match_context_tag* m = qiv_sub_search(&req);
    ASSERT_NE(m, nullptr);
    // The movie's own folder comes first, then the documents folder, where clip.SRT precedes
    // zzz.srt because it matches the movie. An ending in capitals is accepted, unlike the mixed
    // ".Srt" of the previous test.
    EXPECT_EQ(search_listing(m), movies.file("clip.en.ass") + "|" + f.docs() + "/clip.SRT|" + f.docs() + "/zzz.srt|");
}

// --------------------------------------------------------------- recoding --

TEST_F(QivSubManager, CharsetKinds) {
    // The rows give the same kind for "BIG5" and "Big5" and for both spellings of GB18030. A name
    // must match as a whole, so "UTF-16LE-ish" is unknown. Unknown, empty and null names, and
    // plain ASCII, all give 0.
    const std::pair<const char*, int32_t> cases[] = {
        {"UTF-8", 1},
        {"BIG5", 2},
        {"Big5", 2},
        {"GB18030", 3},
        {"gb18030", 3},
        {"HZ-GB-2312", 3},
        {"ISO-2022-JP", 4},
        {"UTF-16", 5},
        {"EUC-JP", 6},
        {"EUC-KR", 7},
        {"x-euc-tw", 8},
        {"WINDOWS-1255", 9},
        {"ISO-8859-8", 10},
        {"windows-1252", 11},
        {"SHIFT_JIS", 12},
        {"ASCII", 0},
        {"", 0},
        {"UTF-16LE-ish", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qiv_charset_kind(c.first), c.second) << c.first;
    EXPECT_EQ(qiv_charset_kind(nullptr), 0);
}

TEST_F(QivSubManager, RecodesGb18030IntoTheHomeTmpFolderAndReadsUtf8InPlace) {
    Folders f;
    TempDir src("qiv_sub_src");
    // python3 writes the same cues in GB18030 and in UTF-8.
    const std::string script =
        "import sys\n"
        "t = ''.join('%d\\n00:00:0%d,000 --> 00:00:0%d,500\\n这是第%d句中文字幕，电影里的人物正在说话。\\n\\n' % (i, "
        "i, i, i)"
        " for i in range(1, 8))\n"
        "open(sys.argv[1] + '/gb.srt', 'wb').write(t.encode('gb18030'))\n"
        "open(sys.argv[1] + '/utf8.srt', 'wb').write(t.encode('utf-8'))\n"
        "open(sys.argv[1] + '/expected.txt', 'wb').write(t.encode('utf-8'))\n";
    ASSERT_TRUE(qiv_test::write_file(src.file("make.py"), script));
    ASSERT_TRUE(qiv_test::run("/usr/bin/python3 '" + src.file("make.py") + "' '" + src.path() + "'"));

    FakeInstance fi(0, 0);
    // The load detects the encoding, writes a UTF-8 copy under the same file name in the tmp
    // folder of the home path, and reads that copy. The comparison below is byte for byte against
    // the text python encoded itself.
    ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("gb.srt").c_str()), 0);
    EXPECT_EQ(fi.obj->sub_kind_shown.load(), 3);
    const std::string recoded = f.home() + "/tmp/gb.srt";
    EXPECT_EQ(test_util::read_text(recoded), test_util::read_text(src.file("expected.txt")));
    const uint8_t* notice = qiv_sub_notice();
    // Compared as memory because the record has zero bytes inside, where a string comparison would
    // stop. It starts with 8 zero bytes, then "srt" at offset 8 and again at offset 13, which
    // makes 8 + 5 + 4 = 17 bytes.
    EXPECT_EQ(std::memcmp(notice, "\0\0\0\0\0\0\0\0srt\0\0srt\0", 17), 0);

    // The UTF-8 file is read where it is: nothing new appears in tmp/.
    char dest[QIV_SUB_PATH_SIZE];
    std::snprintf(dest, sizeof dest, "%s/tmp/utf8.srt", f.home().c_str());
    // The second argument works both ways. It names where a converted copy should go, and when no
    // conversion is needed it is overwritten with the source path, so the caller must read it
    // afterwards to know which file to open.
    ASSERT_EQ(qiv_sub_recode_file(src.file("utf8.srt").c_str(), dest), 0);
    EXPECT_EQ(std::string(dest), src.file("utf8.srt"));
    EXPECT_FALSE(test_util::file_exists(f.home() + "/tmp/utf8.srt"));
    // Put back to 0, since the first load left it at 3 and the check after the second load would
    // otherwise prove nothing.
    fi.obj->sub_kind_shown.store(0);
    ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("utf8.srt").c_str()), 0);
    EXPECT_EQ(fi.obj->sub_kind_shown.load(), 3);
    // Cue 1 runs from 1.0 to 1.5 seconds, so 1.2 falls inside it.
    EXPECT_EQ(fi.ask(1.2), (std::pair<int32_t, std::string>(2, "这是第1句中文字幕，电影里的人物正在说话。")));
}

TEST_F(QivSubManager, Iso2022TextIsConvertedFromItsOwnEncoding) {
    Folders f;
    TempDir src("qiv_sub_src");
    const std::string script =
        "import sys\n"
        "t = '1\\n00:00:01,000 --> 00:00:03,000\\nこれは日本語の字幕のテストです。よろしくお願いします。\\n\\n' * 4\n"
        "open(sys.argv[1] + '/jis.srt', 'wb').write(t.encode('iso2022_jp'))\n"
        "open(sys.argv[1] + '/expected.txt', 'wb').write(t.encode('utf-8'))\n";
    ASSERT_TRUE(qiv_test::write_file(src.file("make.py"), script));
    ASSERT_TRUE(qiv_test::run("/usr/bin/python3 '" + src.file("make.py") + "' '" + src.path() + "'"));
    char dest[QIV_SUB_PATH_SIZE];
    std::snprintf(dest, sizeof dest, "%s/out.srt", src.path().c_str());
    // ISO-2022-JP uses only 7-bit bytes and switches character sets with escape sequences, so its
    // bytes alone are also valid UTF-8. The comparison shows that it is still converted and not
    // passed through.
    ASSERT_EQ(qiv_sub_recode_file(src.file("jis.srt").c_str(), dest), 0);
    EXPECT_EQ(test_util::read_text(dest), test_util::read_text(src.file("expected.txt")));
}

TEST_F(QivSubManager, RefusesTooLargeMissingAndBadlyNamedFiles) {
    Folders f;
    TempDir src("qiv_sub_src");
    std::string big;
    // Whole cues are repeated until the file passes 6 MiB, so its form is valid and its size is
    // what sets it apart from a loadable file.
    std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
    while (big.size() < 6u * 1024 * 1024) big += cue;
    ASSERT_TRUE(qiv_test::write_file(src.file("big.srt"), big));
    ASSERT_TRUE(qiv_test::write_file(src.file("ok.srtx"), cue));
    FakeInstance fi(0, 0);
    // All of these fail with -1: too large, missing, an ending that is not a known one, a path
    // without a slash, and no path at all. The kind checked afterwards is still 0, so a failed
    // load does not announce a subtitle.
    EXPECT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("big.srt").c_str()), -1);
    EXPECT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("missing.srt").c_str()), -1);
    EXPECT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("ok.srtx").c_str()), -1);
    EXPECT_EQ(qiv_sub_load_file(fi.obj.get(), 1, "noslash.srt"), -1);
    EXPECT_EQ(qiv_sub_load_file(fi.obj.get(), 1, nullptr), -1);
    EXPECT_EQ(fi.obj->sub_kind_shown.load(), 0);
    char dest[QIV_SUB_PATH_SIZE] = "/nonexistent/x";
    EXPECT_EQ(qiv_sub_recode_file(src.file("big.srt").c_str(), dest), -1);
}

TEST_F(QivSubManager, IconvSkipsBadBytesAndRefusesATruncatedEnd) {
    char out[64];
    int32_t n = sizeof out;
    // "a", a byte that is no GBK, then 中 (D6 D0) and "b".
    const char gbk[] =
        "a\xff\xd6\xd0"
        "b";
    // The five input bytes are "a", FF, D6 D0 and "b". The literal is split before "b" because a
    // hex escape would otherwise take it in as a further digit. FF is skipped and the call still
    // succeeds; the result is also five bytes, as 中 needs three in UTF-8.
    ASSERT_EQ(qiv_sub_iconv("GBK", "UTF-8", gbk, 5, out, &n), 0);
    // The length comes from n, which holds the capacity before the call and the bytes written
    // after it. It therefore has to be set again before each further conversion.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a中b");
    // A sequence cut at the end.
    n = sizeof out;
    // A lead byte with nothing after it is an error, in contrast to the bad byte in the middle,
    // which is skipped.
    EXPECT_EQ(qiv_sub_iconv("GBK", "UTF-8", "a\xd6", 2, out, &n), -1);
    // The output stops at its capacity.
    n = 2;
    // Running out of room counts as success: with a capacity of 2, "abcdef" gives "ab" and a
    // result of 0.
    ASSERT_EQ(qiv_sub_iconv("UTF-8", "UTF-8", "abcdef", 6, out, &n), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "ab");
    n = sizeof out;
    EXPECT_EQ(qiv_sub_iconv("NO-SUCH-CHARSET", "UTF-8", "a", 1, out, &n), -1);
}

// ------------------------------------------------------------- answering --

TEST_F(QivSubManager, EmbeddedSsaDialogueWithoutTimestampsShowsItsOwnTimes) {
    FakeInstance fi('a', 1);
    // No packet time is given, so the times inside the line count: 0:01:02.50 is 62.5 s and
    // 0:01:04.00 is 64.0 s.
    fi.push("Dialogue: 0,0:01:02.50,0:01:04.00,Default,,0,0,0,,Hello");
    EXPECT_EQ(fi.ask(62.0).first, 0);  // not due: stays queued
    EXPECT_EQ(qiv_queue_count(fi.obj->q_sub_pkt), 1);
    // The start belongs to the cue and the end does not: 62.5 already shows it and 64.0 clears it.
    // The clear is reported once, after which the answer is 0.
    EXPECT_EQ(fi.ask(62.5), (std::pair<int32_t, std::string>(2, "Hello")));
    EXPECT_EQ(fi.ask(63.9), (std::pair<int32_t, std::string>(3, "Hello")));
    EXPECT_EQ(fi.ask(64.0).first, 1);
    EXPECT_EQ(fi.ask(64.1).first, 0);
}

TEST_F(QivSubManager, EmbeddedPacketsOfEveryShape) {
    FakeInstance fi('a', 1);
    fi.add_stream();
    // Matroska-style SSA event with its own times (1.0 s for 2 s); a second
    // event in the same packet; an event with too few fields adds nothing.
    fi.push("0,0,Default,,0,0,0,,First\\Nline", 1000, 2000);
    fi.push("Dialogue: 0,0:00:01.00,0:00:02.00,Default", 1100, 2000);
    // One query empties the queue of both packets. The first runs from 1.0 to 3.0 s and its "\\N"
    // becomes a line break; the second has no text field and contributes nothing.
    EXPECT_EQ(fi.ask(1.5), (std::pair<int32_t, std::string>(2, "First\nline")));
    EXPECT_EQ(qiv_queue_count(fi.obj->q_sub_pkt), 0);
    // A packet without an end clears the lines and stays 4 s.
    fi.push("1,0,Default,,0,0,0,,Later", 5000, 0, false);
    // The packet starts at 5.0 s with a duration of 0, so it is given an end of 9.0 s: still the
    // same at 8.9, cleared at 9.1.
    EXPECT_EQ(fi.ask(5.0), (std::pair<int32_t, std::string>(2, "Later")));
    EXPECT_EQ(fi.ask(8.9).first, 3);
    EXPECT_EQ(fi.ask(9.1).first, 1);

    qiv_sub_release_all();  // what a new load does first
    // 3GPP text: a length field larger than the packet reads what is there.
    FakeInstance m('m', 1);
    m.add_stream();
    // The length is passed to std::string because the data begins with a zero byte. The first two
    // bytes are a big-endian length, here 0x0050 = 80, and only the two bytes "Hi" follow.
    m.push(std::string("\x00\x50Hi", 4), 1000, 1000);
    m.push(std::string("\x00", 1), 1200, 1000);  // too short: dropped
    EXPECT_EQ(m.ask(1.5), (std::pair<int32_t, std::string>(2, "Hi")));
    EXPECT_EQ(qiv_queue_count(m.obj->q_sub_pkt), 0);

    qiv_sub_release_all();  // what a new load does first
    // Plain text with markup; a packet without any time is dropped.
    FakeInstance t('t', 1);
    t.add_stream();
    t.push("no time at all");
    // The packet before this one has neither a time stamp nor times in its text, so it cannot be
    // placed. This one loses its italic tags and keeps its line break.
    t.push("<i>Two</i>\nlines", 2000, 1000);
    EXPECT_EQ(t.ask(2.2), (std::pair<int32_t, std::string>(2, "Two\nlines")));

    qiv_sub_release_all();  // what a new load does first
    // Picture codecs give no text.
    FakeInstance p('p', 1);
    p.add_stream();
    p.push("xx", 1000, 1000);
    EXPECT_EQ(p.ask(1.5).first, 0);
    // The packet is still taken out of the queue even though it gives no text; otherwise such
    // packets would pile up until the queue is full.
    EXPECT_EQ(qiv_queue_count(p.obj->q_sub_pkt), 0);
}

TEST_F(QivSubManager, AFullPacketQueueAsksForAReload) {
    FakeInstance fi('t', 1);
    fi.add_stream();
    // The times start at 100 s, far beyond the query at 1.0 s, so no packet is due. With all 400
    // places taken, no further packet could get in, and the query sets sub_reload.
    for (int i = 0; i < 400; ++i) fi.push("x", 100000 + i, 10);
    EXPECT_EQ(qiv_queue_is_full(fi.obj->q_sub_pkt), 1);
    fi.ask(1.0);
    EXPECT_EQ(fi.obj->sub_reload.load(), 1);
}

TEST_F(QivSubManager, ExternalTextAnswersNewThenSame) {
    Folders f;
    TempDir src("qiv_sub_src");
    ASSERT_TRUE(
        qiv_test::write_file(src.file("cues.srt"), std::string("1\n00:00:01,000 --> 00:00:02,500\nHello\nWorld\n\n"
                                                               "2\n00:00:04,000 --> 00:00:05,000\nAgain\n\n")));
    FakeInstance fi(0, 0);
    ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("cues.srt").c_str()), 0);
    EXPECT_EQ(fi.ask(0.5).first, 0);
    EXPECT_EQ(fi.ask(1.5), (std::pair<int32_t, std::string>(2, "Hello\nWorld")));
    EXPECT_EQ(fi.ask(1.5), (std::pair<int32_t, std::string>(3, "Hello\nWorld")));
    // The cue ended at 2.5 s, so the first query after it asks for a clear and the next one has
    // nothing to report.
    EXPECT_EQ(fi.ask(3.0).first, 1);
    EXPECT_EQ(fi.ask(3.2).first, 0);
    EXPECT_EQ(fi.ask(4.5), (std::pair<int32_t, std::string>(2, "Again")));
    // Paused: clear; playing again: the same cue is new content for the caller.
    fi.obj->state.store(QIV_STATE_PAUSED);
    EXPECT_EQ(fi.ask(4.6).first, 1);
    fi.obj->state.store(QIV_STATE_PLAYING);
    // The pause cleared the display, so the caller no longer has the text and needs it as new
    // content, code 2 and not 3.
    EXPECT_EQ(fi.ask(4.6), (std::pair<int32_t, std::string>(2, "Again")));
    // A seek back (flush) finds the first cue again.
    qiv_sub_clear_shown(fi.obj.get());
    EXPECT_EQ(fi.ask(1.2), (std::pair<int32_t, std::string>(2, "Hello\nWorld")));
    // Subtitles off: clear.
    qiv_sub_set_on(0);
    EXPECT_EQ(fi.ask(1.3).first, 1);
    // The switch takes no instance and thus applies to the whole process, so it is turned on again
    // here for the tests that follow.
    qiv_sub_set_on(1);
}

// Frame-based files count in the frames of the movie's video stream (25
// frames a second without one).
TEST_F(QivSubManager, FrameBasedFilesTakeTheMoviesFrameRate) {
    Folders f;
    TempDir src("qiv_sub_src");
    // All three files describe the same frames, 30 to 60 and 90 to 120. The MPSub numbers are
    // relative: wait 30 frames, show for 30, so the second cue starts at 60 + 30 = 90.
    const struct {
        const char* name;
        const char* text;
    } files[] = {
        {"a.txt", "{30}{60}shown\n{90}{120}later\n"},                  // MicroDVD
        {"b.aqt", "-->> 30\nshown\n\n-->> 61\n\n\n-->> 90\nlater\n"},  // AQTitle; a void block ends the first
        {"c.mps", "FORMAT=25\n\n30 30\nshown\n\n30 30\nlater\n"},      // MPSub in frames: offsets and lengths
    };
    // The time of frame 30 changes with the rate: 1.0 s at 30 frames a second, 1.2 s at the
    // default 25, and 1.001 s at 30000/1001. The "FORMAT=25" line of the MPSub file does not
    // override the movie's rate.
    const struct {
        AVRational rate;  // {0, 1}: no video stream
        double seconds;   // of frame 30 at that rate
    } movies[] = {{{30, 1}, 1.0}, {{0, 1}, 30 / 25.0}, {{30000, 1001}, 30 / (30000 / 1001.0)}};
    for (const auto& m : movies) {
        for (const auto& file : files) {
            SCOPED_TRACE(std::string(file.name) + " at " + std::to_string(m.rate.num));
            ASSERT_TRUE(qiv_test::write_file(src.file(file.name), std::string(file.text)));
            FakeInstance fi(0, 0);
            // A numerator of 0 marks the movie without video stream, for which the decoder context
            // stays without one.
            if (m.rate.num != 0) fi.add_video(m.rate);
            ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file(file.name).c_str()), 0);
            // The first line of the answer (AQTitle keeps a block's empty second line).
            auto first_line = [&](double at) {
                const auto [code, text] = fi.ask(at);
                return std::pair<int32_t, std::string>(code, text.substr(0, text.find('\n')));
            };
            EXPECT_EQ(fi.ask(m.seconds - 0.1).first, 0) << "before its first frame";
            EXPECT_EQ(first_line(m.seconds + 0.1), (std::pair<int32_t, std::string>(2, "shown")));
            // Frame 90 is three times frame 30, so its time is three times m.seconds at any
            // constant rate.
            EXPECT_EQ(first_line(m.seconds * 3 + 0.1), (std::pair<int32_t, std::string>(2, "later")));
            // Without this the cue "later" would still count as shown, and the first query on the
            // next movie would ask for a clear instead of answering 0.
            qiv_sub_reset_display();
        }
    }
}

TEST_F(QivSubManager, AFileNameWithAProtocolMarkIsReadAsAPlainFile) {
    Folders f;
    TempDir src("qiv_sub_src");
    ASSERT_TRUE(make_dir(src.file("bd:")));
    ASSERT_TRUE(
        qiv_test::write_file(src.file("bd:/cues.srt"), std::string("1\n00:00:01,000 --> 00:00:02,000\nPlain\n\n")));
    FakeInstance fi(0, 0);
    ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, (src.path() + "/bd://cues.srt").c_str()), 0);
    EXPECT_EQ(fi.ask(1.5), (std::pair<int32_t, std::string>(2, "Plain")));
}

TEST_F(QivSubManager, JoinsLinesKeepingTheLatestEnd) {
    subtitle_tag sub{};
    const char* lines[] = {"a", "bb", "ccc"};
    for (int i = 0; i < 3; ++i) {
        // Heap copies, because the lines are joined into one string, the later slots become null,
        // and the test releases the remaining slot with free.
        sub.text[i] = strdup(lines[i]);
        // The ends are 10, 15 and 12. The largest is in the middle, so taking the first or the
        // last one would not give the expected 15.
        sub.endpts[i] = 10.0 + (i == 1 ? 5 : i);
    }
    sub.lines = 3;
    qiv_sub_join_lines(&sub);
    EXPECT_EQ(sub.lines, 1);
    EXPECT_STREQ(sub.text[0], "a\nbb\nccc");
    EXPECT_EQ(sub.text[1], nullptr);
    EXPECT_DOUBLE_EQ(sub.endpts[0], 15.0);
    qiv_sub_join_lines(&sub);  // one line: unchanged
    EXPECT_STREQ(sub.text[0], "a\nbb\nccc");
    free(sub.text[0]);
}

TEST_F(QivSubManager, BitmapBecomesRgbaWithItsPlacement) {
    uint8_t luma[8 * 2], alpha[8 * 2];
    for (int i = 0; i < 16; ++i) {
        luma[i] = i % 2 ? 200 : 10;
        alpha[i] = i % 2 ? 1 : 0;  // negated: 1 is nearly full strength
    }
    struct Case {
        // Inputs are the video size, the display size and the picture size. The results are the
        // placement in display pixels and the output width, where 7 is cut to 4 and 8 stays 8.
        int32_t vw, vh, dw, dh, w, h;
        int32_t left, right, top, bottom, out_w;
    };
    const Case cases[] = {
        // Wider video than display: fills the width, Hv = 720, bottom = 720 + 152 - 16.
        {640, 360, 1280, 1024, 7, 2, 0, 1280, 852, 856, 4},
        // Narrower: Hv = H, left = (1280 - 800 * 4 / 3) / 2.
        {640, 480, 1280, 800, 8, 2, 106, 1173, 780, 784, 8},
    };
    for (const Case& c : cases) {
        subtitle_info_tag info{};
        info.video_pixel_width = c.vw;
        info.video_pixel_height = c.vh;
        info.screen_width = c.dw;
        info.screen_height = c.dh;
        // Filled with 0xAB so that a byte that was cleared can be told from one that was never
        // touched. The buffer holds one byte per video pixel, while the picture needs four per
        // pixel of its own.
        std::vector<uint8_t> buf(static_cast<size_t>(c.vw * c.vh), 0xAB);
        info.subtitle_buf_bak = buf.data();
        // In the first case the scale is 1280 / 640 = 2, so two rows take 4 and the top is 856 - 4
        // = 852. In the second it is 800 / 480, so two rows take 3.33; from the bottom at 800 - 16
        // = 784 that gives a top of 780.
        qiv_sub_bitmap_to_rgba(&info, 3, 4, c.w, c.h, luma, alpha, 8);
        // The answer points into the caller's own buffer, so subtitle_buf must never be freed
        // separately from subtitle_buf_bak.
        ASSERT_EQ(reinterpret_cast<uint8_t*>(info.subtitle_buf), buf.data());
        EXPECT_EQ(info.subtitle_width, c.out_w);
        EXPECT_EQ(info.subtitle_height, c.h);
        EXPECT_EQ(info.left, c.left);
        EXPECT_EQ(info.right, c.right);
        EXPECT_EQ(info.top, c.top);
        EXPECT_EQ(info.bottom, c.bottom);
        // Pixel 0: dark, transparent; pixel 1: grey 200 at strength 255.
        EXPECT_EQ(buf[3], 0);
        // Bytes 4 to 7 are the second pixel. Its brightness 200 is copied to the colour bytes, and
        // its alpha of 1 is negated in 8 bits, 256 - 1 = 255.
        EXPECT_EQ(buf[4], 200);
        EXPECT_EQ(buf[6], 200);
        EXPECT_EQ(buf[7], 255);
        EXPECT_EQ(buf[static_cast<size_t>(c.vw * c.vh) - 1], 0);  // cleared beyond
    }
    // A picture that does not fit four times into the video is not drawn.
    subtitle_info_tag info{};
    info.video_pixel_width = 4;
    info.video_pixel_height = 2;
    std::vector<uint8_t> buf(8, 0);
    info.subtitle_buf_bak = buf.data();
    // The picture needs 8 * 2 * 4 = 64 bytes and the buffer has 4 * 2 = 8. It is refused, and
    // subtitle_buf stays null so that the caller draws nothing.
    qiv_sub_bitmap_to_rgba(&info, 0, 0, 8, 2, luma, alpha, 8);
    EXPECT_EQ(info.subtitle_buf, nullptr);
}

// A VobSub pair made by hand: one 32 x 4 sub-picture of colour 1 (white) from
// 1.0 s to 1.0 s + 100 x 1024 ticks.
TEST_F(QivSubManager, VobSubPairGivesABitmap) {
    Folders f;
    TempDir src("qiv_sub_vob");
    // The 50 bytes are 4 of header, 16 of row data at 4 to 19, a first control block of 24 at 20
    // to 43 and a second of 6 at 44 to 49. Sizes and offsets inside must be changed together.
    std::vector<uint8_t> spu(50, 0);
    // Sub-picture numbers are big-endian, so the high byte goes first regardless of the machine.
    auto be16 = [&](size_t at, uint32_t v) {
        spu[at] = static_cast<uint8_t>(v >> 8);
        spu[at + 1] = static_cast<uint8_t>(v);
    };
    // The header holds the total size and then the offset of the first control block. The row data
    // lies between the header and that offset.
    be16(0, 50);
    be16(2, 20);
    for (size_t at = 4; at < 20; at += 2) be16(at, 0x0002);             // each row: fill with colour 1
    const uint8_t ctrl1[] = {0x00, 0x00, 0x00, 44,                      // date 0, next at 44
                             0x01,                                      // start
                             0x03, 0x01, 0x00,                          // colour 1 -> palette 1
                             0x04, 0x0F, 0x00,                          // colour 1 opaque
                             0x05, 0x06, 0x40, 0x7F, 0x0C, 0x80, 0xCC,  // cols 100..127, rows 200..204
                             0x06, 0x00, 0x04, 0x00, 0x0C,              // fields at 4 and 12
                             0xFF};
    std::memcpy(&spu[20], ctrl1, sizeof ctrl1);
    // The stop command comes 100 x 1024 ticks of the 90 kHz clock after the start, about 1.14 s,
    // so the picture ends near 2.14 s. The link to offset 44 points at the block itself, which
    // marks it as the last.
    const uint8_t ctrl2[] = {0x00, 100, 0x00, 44, 0x02, 0xFF};
    std::memcpy(&spu[44], ctrl2, sizeof ctrl2);

    std::vector<uint8_t> ps = {0x00, 0x00, 0x01, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    const uint32_t pts = 90000;
    // The length counts what follows its own field: 3 flag and header-length bytes, 5 of time
    // stamp, 1 stream number and the 50 of the sub-picture, together 59.
    const uint16_t len = static_cast<uint16_t>(3 + 5 + 1 + spu.size());
    const uint8_t pes[] = {0x00,
                           0x00,
                           0x01,
                           0xBD,
                           static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len),
                           0x81,
                           0x80,
                           0x05,
                           static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                           static_cast<uint8_t>(pts >> 22),
                           static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                           static_cast<uint8_t>(pts >> 7),
                           static_cast<uint8_t>(((pts << 1) & 0xFE) | 1),
                           0x20};
    ps.insert(ps.end(), pes, pes + sizeof pes);
    ps.insert(ps.end(), spu.begin(), spu.end());
    ASSERT_TRUE(qiv_test::write_file(src.file("movie.sub"), ps));
    // The index puts the picture at 1 s, the same as the stamp of 90000 ticks at 90 kHz, and
    // filepos 0 leads to the pack at the start of the .sub file. Palette entry 1 is the white that
    // the pixel check expects.
    ASSERT_TRUE(qiv_test::write_file(
        src.file("movie.idx"),
        std::string("# VobSub index file, v7\nsize: 720x480\n"
                    "palette: 000000, ffffff, 808080, 000000, 000000, 000000, 000000, 000000, "
                    "000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000\n"
                    "langidx: 0\nid: en, index: 0\ntimestamp: 00:00:01:000, filepos: 000000000\n")));

    FakeInstance fi(0, 0);
    fi.core->out_width = 720;
    fi.core->out_height = 480;
    ASSERT_EQ(qiv_sub_load_file(fi.obj.get(), 1, src.file("movie.sub").c_str()), 0);
    EXPECT_EQ(fi.obj->sub_kind_shown.load(), 4);
    // The notice has the same layout as for text files: the name is at offset 8 and its repeat at
    // offset 13. Only 8 bytes are compared, so what comes after is left open.
    EXPECT_EQ(std::memcmp(qiv_sub_notice() + 8, "sub\0\0sub", 8), 0);
    fi.info.screen_width = 720;
    fi.info.screen_height = 480;
    EXPECT_EQ(fi.ask(0.5).first, 0);
    // Decoding pictures is a step separate from the query, so it must come first for the same
    // position; the query alone would have nothing to hand out.
    qiv_sub_decode_pictures(fi.obj.get(), 1.5);
    fi.ask(1.5);
    EXPECT_EQ(fi.info.update_flag, 2);
    EXPECT_EQ(fi.info.subtitle_type, 1);
    ASSERT_NE(fi.info.subtitle_buf, nullptr);
    // Columns 100 to 127 make 28. The display is as large as the video, so the bottom edge checked
    // below is 480 - 16 = 464.
    EXPECT_EQ(fi.info.subtitle_width, 28);
    EXPECT_GT(fi.info.subtitle_height, 0);
    const auto* px = reinterpret_cast<const uint8_t*>(fi.info.subtitle_buf);
    EXPECT_GT(px[0], 200);  // white
    EXPECT_EQ(px[3], 255);  // opaque
    EXPECT_EQ(fi.info.left, 0);
    EXPECT_EQ(fi.info.right, 720);
    EXPECT_EQ(fi.info.bottom, 464);
    // After its end the picture goes: code 1 (it was shown), then 0.
    qiv_sub_decode_pictures(fi.obj.get(), 2.5);
    EXPECT_EQ(fi.ask(2.5).first, 1);
    EXPECT_EQ(fi.ask(2.6).first, 0);
    // The picture buffer is allocated on behalf of the caller and stays in the record across
    // queries, so whoever owns the record releases it with qiv_free.
    qiv_free(fi.info.subtitle_buf_bak);
}

// ---------------------------------------------------- through the public API --

namespace {

// The application side: an audio output that plays what it is given at
// real-time speed; pictures are counted; the subtitle callbacks recorded.
struct Bridge {
    // Guards the fields that the callbacks fill from the player's threads while the test thread
    // reads them. The condition variable wakes the test thread when an event or a search result
    // arrives.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int32_t> events;
    qiv_test::SoundOutput sound;
    int32_t load_starts = 0;
    std::vector<std::vector<uint8_t>> notices;
    std::string found;  // listing of the search result, "NULL" for none
    bool found_done = false;

    // The callback isn't told its slot, so the number is made a template argument and each slot
    // gets its own function. Events are kept in a list and not cleared, so a wait that starts
    // after the event still finds it.
    template <int32_t Slot>
    static void event(void* user, int32_t, int32_t) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        b->events.push_back(Slot);
        b->cv.notify_all();
    }
    template <int32_t Slot>
    static void rdr(void* user, void* record, float) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        switch (Slot) {
            case QIV_RDR_NOTIFY: {
                const auto* p = static_cast<const uint8_t*>(record);
                int32_t first = 0;
                // Copied out with memcpy because the record arrives as plain bytes whose alignment
                // is not known. A first value of 0 is a notice about a loaded subtitle, and the
                // whole record is copied so the test can read it after the callback has returned.
                std::memcpy(&first, p, 4);
                if (first == 0) b->notices.emplace_back(p, p + QIV_SUB_NOTICE_SIZE);  // not the close record
                break;
            }
            default:
                b->sound.handle(Slot, record);
                break;
        }
    }
    static void load_start(void* user, int32_t, void*) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        ++b->load_starts;
    }
    static void found_cb(void* user, int32_t, void* result) {
        auto* b = static_cast<Bridge*>(user);
        std::lock_guard<std::mutex> lock(b->mu);
        if (result == nullptr) {
            // Text instead of a flag, so a comparison with an expected listing fails with a
            // readable message when the search has no answer.
            b->found = "NULL";
        } else {
            b->found = search_listing(static_cast<subtitle_match_context_tag*>(result));
        }
        b->found_done = true;
        b->cv.notify_all();
    }

    int32_t handle = 0;
    // The destructor body runs before the members are destroyed, so the mutex and lists still
    // exist while the instance closes and its last callbacks arrive.
    ~Bridge() { qiv_test::close_and_wait(handle); }
    void attach(int32_t h) {
        // Must be called before qiv_open, or the open event could come before there is a callback
        // to record it.
        handle = h;
        qiv_set_event_callback(h, QIV_EVT_OPEN, &event<QIV_EVT_OPEN>, this);
        qiv_set_event_callback(h, QIV_EVT_CLOSE, &event<QIV_EVT_CLOSE>, this);
        qiv_test::register_audio_slots(h, this);
        qiv_set_render_callback(h, QIV_RDR_NOTIFY, &rdr<QIV_RDR_NOTIFY>, this);
        qiv_set_subtitle_callback(h, QIV_SUB_EVT_FOUND, &found_cb, this);
        qiv_set_subtitle_callback(h, QIV_SUB_EVT_LOAD_START, &load_start, this);
    }
    bool wait_event(int32_t slot, int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        // The condition is tested before sleeping and after each wake-up, so an event that came
        // early is not missed and a spurious wake-up does no harm. The result is false when the
        // time runs out.
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (int32_t e : events)
                if (e == slot) return true;
            return false;
        });
    }
    bool wait_found(int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return found_done; });
    }
};

using qiv_test::create_instance;

// The player library started for the test, with its folders in a temporary
// place; every instance closed and the library stopped at the end.
class PlayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        qiv_set_option(0);
        qiv_init_video_rendering(1);
        ASSERT_EQ(qiv_init(folders_.home().c_str()), QIV_OK);
    }
    void TearDown() override {
        // Instances go first, since their threads use the library that qiv_uninit then stops.
        qiv_test::close_all_instances();
        qiv_uninit();
    }
    // Opens `file` on a new instance of the bridge; its handle.
    int32_t open_on(Bridge& b, const std::string& file) {
        const int32_t h = create_instance();
        // The function returns a handle, so it cannot use ASSERT. It returns 0 on failure, and
        // each caller has to check for that.
        EXPECT_NE(h, 0);
        if (h == 0) return 0;
        b.attach(h);
        EXPECT_EQ(qiv_open(h, file.c_str()), QIV_OK);
        EXPECT_TRUE(b.wait_event(QIV_EVT_OPEN, 20));
        // The open event comes before the worker threads (and the subtitle
        // mutex) exist: wait for the opened state.
        int32_t state = 0;
        // The comma expression fetches the state and then compares it, so every round sees a new
        // value. With 2000 rounds of 5 ms the wait ends after about 10 s at the latest.
        for (int i = 0; i < 2000 && (qiv_get_play_state(h, &state), state) != QIV_STATE_OPENED; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(state, QIV_STATE_OPENED);
        return h;
    }
    void close_on(Bridge& b, int32_t h) {
        // qiv_close only starts the closing; the event tells when it is finished. An ASSERT that
        // fails here leaves just this helper, and the calling test goes on.
        ASSERT_EQ(qiv_close(h), QIV_OK);
        ASSERT_TRUE(b.wait_event(QIV_EVT_CLOSE, 20));
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the folders exist for
    // as long as the library runs.
    Folders folders_;
};

class QivSubManagerE2E : public PlayerFixture {};
class QivSubManagerApi : public PlayerFixture {};

// The cues cover 1.0 to 2.5 s and 3.0 to 4.5 s. The gap between them and the margin to the 6 s
// length of the movie let the tests tell the two apart by the clock.
const char* kCues =
    "1\n00:00:01,000 --> 00:00:02,500\nFirst cue\n\n"
    "2\n00:00:03,000 --> 00:00:04,500\nSecond cue\n\n";

// A 6-second movie (video, sound, optionally the cues as subtitle streams).
std::string make_movie(const std::string& dir, const std::string& name, int32_t sub_streams,
                       const char* title = nullptr) {
    const std::string srt = dir + "/cues_src.srt";
    if (!qiv_test::write_file(srt, std::string(kCues))) return "";
    std::string args = "-f lavfi -i testsrc=s=160x120:r=25:d=6 -f lavfi -i sine=f=440:sample_rate=44100:d=6 ";
    // Every subtitle stream is an input of its own with the same cues. Inputs 0 and 1 are picture
    // and sound, so stream i is mapped from input 2 + i.
    for (int32_t i = 0; i < sub_streams; ++i) args += "-i '" + srt + "' ";
    args += "-map 0:v -map 1:a ";
    for (int32_t i = 0; i < sub_streams; ++i) args += "-map " + std::to_string(2 + i) + ":s ";
    // A key frame every 25 frames is one per second at this rate.
    args += "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 ";
    if (sub_streams > 0) args += "-c:s srt ";
    // Only the first subtitle stream gets the title, so a second one has none and is listed by
    // number.
    if (title != nullptr) args += std::string("-metadata:s:s:0 title=") + title + " ";
    const std::string out = qiv_test::make_media(dir, name, args);
    // Removed again because the movie may lie in a folder that is searched for subtitles, where
    // the leftover file would appear in the listing.
    std::remove(srt.c_str());
    return out;
}

struct Seen {
    double clock;
    int32_t code;
    std::string text;
};

// Polls the subtitle answer every 20 ms for `seconds`; what was shown.
std::vector<Seen> poll_answers(int32_t h, double seconds, subtitle_info_tag* info) {
    std::vector<Seen> seen;
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (Clock::now() < end) {
        const int32_t present = qiv_get_subtitle_info(h, info);
        const tagDecObj* obj = qiv_find_instance(h);
        // The clock is in microseconds and is read just after the answer, so it can be slightly
        // ahead of the position the answer was made for. It is -1 when the instance no longer
        // exists.
        const double clock = obj != nullptr ? static_cast<double>(obj->video_clock.load()) / 1e6 : -1;
        // Only new content is recorded. Repeats with code 3 are left out, so a cue shown for many
        // polls does not fill the list.
        if (present == 1 && info->update_flag == 2 && info->subtitle_buf != nullptr)
            seen.push_back({clock, 2, info->subtitle_buf});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

}  // namespace

TEST_F(QivSubManagerApi, SearchListsTheMovieStreamsBeforeFilesOnSlotZero) {
    const std::string movie = make_movie(folders_.docs(), "film.mkv", 2, "English");
    ASSERT_FALSE(movie.empty());
    ASSERT_TRUE(qiv_test::write_file(folders_.docs() + "/film.chs.srt", std::string(kCues)));
    Bridge b;
    const int32_t h = open_on(b, movie);
    ASSERT_NE(h, 0);
    ASSERT_EQ(qiv_find_subtitle_files(h, 0), QIV_OK);
    ASSERT_TRUE(b.wait_found(10));
    // The two streams come before the file. The first carries its title, and the second, without
    // one, is named by its index 1. The result reaches the test through the found callback, so the
    // wait has to come first.
    EXPECT_EQ(b.found, "内嵌字幕 - English|内嵌字幕 - 1|" + folders_.docs() + "/film.chs.srt|");
    // A second search joins the first; both answer.
    b.found_done = false;
    ASSERT_EQ(qiv_find_subtitle_files(h, 1), QIV_OK);
    ASSERT_TRUE(b.wait_found(10));
    EXPECT_EQ(qiv_find_subtitle_files(0, 0), QIV_ERR_BAD);
    close_on(b, h);
}

TEST_F(QivSubManagerApi, EntryPointsWithBadHandlesAndWithoutVideo) {
    qiv_subtitle_load_request req{};
    subtitle_info_tag info{};
    subtitle_text_attribute_tag attr{};
    EXPECT_EQ(qiv_load_subtitle(12345, &req), QIV_ERR_BAD);
    EXPECT_EQ(qiv_unload_subtitle(12345), QIV_ERR_BAD);
    EXPECT_EQ(qiv_set_subtitle_attribute(12345, &attr), QIV_ERR_BAD);
    // A query on an unknown handle returns 1, while on an open instance without video it returns 0
    // and clears the record, as the later part of this test shows. The return value alone thus
    // does not say that there is a subtitle.
    EXPECT_EQ(qiv_get_subtitle_info(12345, &info), 1);
    EXPECT_EQ(qiv_get_subtitle_exist_type(12345), 0);

    TempDir dir("qiv_sub_audio");
    const std::string audio =
        qiv_test::make_media(dir.path(), "a.m4a", "-f lavfi -i sine=f=440:sample_rate=44100:d=2 -c:a aac");
    ASSERT_FALSE(audio.empty());
    Bridge b;
    const int32_t h = open_on(b, audio);
    ASSERT_NE(h, 0);
    std::snprintf(req.path, sizeof req.path, "%s/x.srt", dir.path().c_str());
    req.kind = 1;
    EXPECT_EQ(qiv_load_subtitle(h, &req), QIV_ERR_BAD);  // no video, no subtitle mutex
    // Filled with values that are plainly wrong, so the zero and null found afterwards must have
    // been written by the call.
    info.update_flag = 7;
    info.subtitle_buf = reinterpret_cast<char*>(&info);
    EXPECT_EQ(qiv_get_subtitle_info(h, &info), 0);
    EXPECT_EQ(info.update_flag, 0);
    EXPECT_EQ(info.subtitle_buf, nullptr);
    // Text attributes do not need a video, so this succeeds where loading a subtitle fails. Only
    // the null pointer is refused.
    EXPECT_EQ(qiv_set_subtitle_attribute(h, &attr), QIV_OK);
    EXPECT_EQ(qiv_set_subtitle_attribute(h, nullptr), QIV_ERR_BAD);
    EXPECT_EQ(qiv_unload_subtitle(h), QIV_OK);
    EXPECT_EQ(qiv_get_subtitle_exist_type(h), 0);
    close_on(b, h);
}

TEST_F(QivSubManagerE2E, MovieStreamCuesAppearAtTheirTimes) {
    TempDir dir("qiv_sub_e2e");
    const std::string movie = make_movie(dir.path(), "m.mkv", 1);
    ASSERT_FALSE(movie.empty());
    Bridge b;
    const int32_t h = open_on(b, movie);
    ASSERT_NE(h, 0);
    qiv_subtitle_load_request req{};
    // Kind 0 picks a subtitle stream of the movie by its track number; kind 1, used with external
    // files, takes the path instead.
    req.kind = 0;
    req.track = 0;
    ASSERT_EQ(qiv_load_subtitle(h, &req), QIV_OK);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    // The stream's packets are queued from the load on; the packets read
    // ahead before it are gone, so the test starts over from 0 once loaded.
    for (int i = 0; i < 500 && qiv_get_subtitle_exist_type(h) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(qiv_get_subtitle_exist_type(h), 1);
    ASSERT_EQ(qiv_seek(h, 0), QIV_OK);
    subtitle_info_tag info{};
    info.screen_width = 640;
    info.screen_height = 480;
    const std::vector<Seen> seen = poll_answers(h, 5.0, &info);
    EXPECT_EQ(qiv_get_subtitle_exist_type(h), 1);
    bool first = false, second = false;
    for (const Seen& s : seen) {
        if (s.text == "First cue") {
            first = true;
            // A tenth of a second before the start is tolerated, but the text must not appear as
            // new at or after the end of its cue.
            EXPECT_GE(s.clock, 0.9);
            EXPECT_LT(s.clock, 2.5);
        } else if (s.text == "Second cue") {
            second = true;
            EXPECT_GE(s.clock, 2.9);
            EXPECT_LT(s.clock, 4.5);
        } else {
            ADD_FAILURE() << "unexpected text " << s.text;
        }
    }
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    {
        // The instance is still open and its callbacks may run, so the recorded lists are read
        // under the lock.
        std::lock_guard<std::mutex> lock(b.mu);
        EXPECT_EQ(b.load_starts, 1);
        ASSERT_EQ(b.notices.size(), 1u);
        // The notice for a stream of the movie has "in" at offset 8 and "TEXT" at offset 13, the
        // places where external files have their type.
        EXPECT_STREQ(reinterpret_cast<const char*>(b.notices[0].data() + 8), "in");
        EXPECT_STREQ(reinterpret_cast<const char*>(b.notices[0].data() + 13), "TEXT");
    }
    close_on(b, h);
}

TEST_F(QivSubManagerE2E, ExternalFileTextAppearsWhilePlaying) {
    TempDir dir("qiv_sub_e2e");
    const std::string movie = make_movie(dir.path(), "m.mp4", 0);
    ASSERT_FALSE(movie.empty());
    ASSERT_TRUE(qiv_test::write_file(dir.file("m.srt"), std::string(kCues)));
    Bridge b;
    const int32_t h = open_on(b, movie);
    ASSERT_NE(h, 0);
    qiv_subtitle_load_request req{};
    req.kind = 1;
    std::snprintf(req.path, sizeof req.path, "%s", dir.file("m.srt").c_str());
    // Loaded before playing starts. An external file is read as a whole, so there are no packets
    // to lose and no seek back to 0 is needed, unlike with the movie's own stream.
    ASSERT_EQ(qiv_load_subtitle(h, &req), QIV_OK);
    ASSERT_EQ(qiv_play(h), QIV_OK);
    subtitle_info_tag info{};
    const std::vector<Seen> seen = poll_answers(h, 3.0, &info);
    EXPECT_EQ(qiv_get_subtitle_exist_type(h), 3);
    // ASSERT, because the checks after it use the first element.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].text, "First cue");
    EXPECT_GE(seen[0].clock, 0.9);
    EXPECT_LT(seen[0].clock, 2.5);
    {
        std::lock_guard<std::mutex> lock(b.mu);
        ASSERT_EQ(b.notices.size(), 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(b.notices[0].data() + 8), "srt");
    }
    // Subtitles off: the next answer clears.
    ASSERT_EQ(qiv_unload_subtitle(h), QIV_OK);
    // The query returns 0 but still carries code 1 once, so the caller must look at update_flag to
    // learn that the old text has to go.
    EXPECT_EQ(qiv_get_subtitle_info(h, &info), 0);
    EXPECT_EQ(info.update_flag, 1);
    close_on(b, h);
}

TEST_F(QivSubManagerE2E, OpenLoadAndCloseFromSeveralThreads) {
    TempDir dir("qiv_sub_e2e");
    const std::string movie = make_movie(dir.path(), "m.mkv", 1);
    ASSERT_FALSE(movie.empty());
    ASSERT_TRUE(qiv_test::write_file(dir.file("m.srt"), std::string(kCues)));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Bridge b;
        const int32_t h = open_on(b, movie);
        ASSERT_NE(h, 0);
        ASSERT_EQ(qiv_play(h), QIV_OK);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            qiv_subtitle_load_request req{};
            for (int i = 0; !stop.load(); ++i) {
                // Alternates between the movie's stream and the external file, so each load has to
                // release a subtitle of the other sort. The results are ignored, since loads may
                // fail once the instance is closing.
                req.kind = i % 2;
                std::snprintf(req.path, sizeof req.path, "%s", dir.file("m.srt").c_str());
                qiv_load_subtitle(h, &req);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        threads.emplace_back([&] {
            subtitle_info_tag info{};
            while (!stop.load()) {
                qiv_get_subtitle_info(h, &info);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Each thread owns its answer record, so it also releases the picture buffer that
            // queries may have left in it.
            qiv_free(info.subtitle_buf_bak);
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                qiv_find_subtitle_files(h, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // The rounds wait 300, 700 and 1100 ms, so closing starts at different points of playing
        // and loading.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 400 * round));
        // The instance is closed while all three threads are still calling with its handle; they
        // are stopped only afterwards, so calls during and after the close are covered. The
        // helper's ASSERT returns only from the helper, which means the threads are joined even
        // when it fails. Destroying a joinable std::thread would end the process.
        close_on(b, h);
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }
}
