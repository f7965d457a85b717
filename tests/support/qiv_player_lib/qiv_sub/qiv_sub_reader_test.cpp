// Tests of the subtitle file reader: line reading, format detection, the read
// loop, end-time completion, overlap stacking, the time lookup and the
// records of embedded text tracks.
#include "qiv_sub/qiv_sub_reader.h"

#include "qiv_sub/qiv_osd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A temporary folder with files, removed at the end of the test.
class TempDir {
  public:
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal. If it fails, dir_ stays empty and ok() returns false, which
    // each test asserts on before it writes a file.
    TempDir() {
        char tmpl[] = "/tmp/qiv_sub_reader_XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d != nullptr) dir_ = d;
    }
    // rmdir removes only an empty folder, so the files go first. A file put there by anything
    // other than write() would keep the folder alive.
    ~TempDir() {
        for (const std::string& f : files_) unlink(f.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    // Binary mode and the explicit size keep CR, LF and zero bytes exactly as given, which the
    // UTF-16 and line-end tests depend on. The path is recorded and returned even when the file
    // could not be opened, so a failed write shows up later as a file that cannot be read.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (f != nullptr) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    bool ok() const { return !dir_.empty(); }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

// UTF-16 little- or big-endian bytes of ASCII text.
std::string utf16(const std::string& ascii, bool big_endian) {
    // Each character becomes one two-byte unit whose high byte is zero: "a" gives 61 00 in
    // little-endian and 00 61 in big-endian. No byte order mark is added; tests that want one put
    // it in front themselves.
    std::string out;
    for (char c : ascii) {
        if (big_endian) {
            out += '\0';
            out += c;
        } else {
            out += c;
            out += '\0';
        }
    }
    return out;
}

// Result of one detection run. In mode, 0 to 2 is the line mode that found a format, -1 means none
// did, -2 means the file did not open, and -3 means the stream was not usable from its start
// afterwards.
struct Detected {
    int32_t mode;
    int32_t format;
    int32_t uses_time;
};

// Runs format detection on a file and copies the global qiv_sub_format into the result, so a later
// detection cannot change what a test compares. The converter is open only around the detection
// call.
Detected detect(const std::string& path, bool with_converter) {
    // The value -2 differs from the -1 of a failed detection, so an open failure cannot pass for
    // "no format found".
    Detected d{-2, -2, -2};
    int32_t file_format = 0;
    stream_tag* st = qiv_stream_open(path.c_str(), nullptr, &file_format);
    if (st == nullptr) return d;
    if (with_converter) qiv_subcp_open();
    int32_t uses_time = -1;
    d.mode = qiv_sub_autodetect(st, &uses_time);
    d.format = qiv_sub_format;
    // Without a detected mode the flag has no meaning, so it is forced to -1.
    d.uses_time = d.mode >= 0 ? uses_time : -1;
    // The converter has to be closed before the check read below. The files with bad bytes begin
    // with an invalid line, and an open converter would drop it and return null, which would look
    // like a stream that was not rewound.
    if (with_converter) qiv_subcp_close();
    // The stream is back at its start after detection.
    char line[QIV_SUB_LINE_BUFFER];
    // The position is tested first because the read moves it. The read then shows that the stream
    // still delivers data, and not only that its position is 0.
    if (qiv_stream_tell(st) != 0 || qiv_sub_read_line(st, line, 0) == nullptr) d.mode = -3;
    qiv_stream_free(st);
    return d;
}

// A heap record with the given lines.
subtitle_tag make_sub(uint32_t start, uint32_t end, std::vector<std::string> lines, uint8_t alignment = 0) {
    // Value initialisation matters here: lines has to start at 0 because the loop below uses it as
    // the write index, and unused text rows stay null.
    subtitle_tag s{};
    s.start = start;
    s.end = end;
    s.alignment = alignment;
    // Each row is a separate strdup copy because the rows are later released one by one with
    // free().
    for (const std::string& l : lines) s.text[s.lines++] = strdup(l.c_str());
    return s;
}

// Copies the records flat into a calloc block, so the text pointers now belong to the array. The
// vector's records still hold the same pointers but have no destructor that frees them, so each
// row has one owner.
subtitle_tag* make_array(std::vector<subtitle_tag> subs) {
    auto* a = static_cast<subtitle_tag*>(calloc(subs.size(), sizeof(subtitle_tag)));
    for (size_t i = 0; i < subs.size(); ++i) a[i] = subs[i];
    return a;
}

// Builds a list the way qiv_sub_free expects to receive it, with the records, the rows and the
// file name as separate heap blocks. The caller owns the result and passes it to qiv_sub_free.
subtitle_list_tag* make_list(std::vector<subtitle_tag> subs, int32_t uses_time = 1) {
    auto* l = static_cast<subtitle_list_tag*>(calloc(1, sizeof(subtitle_list_tag)));
    // The count has to be taken before the next line moves the vector away.
    l->count = static_cast<int32_t>(subs.size());
    l->subtitles = make_array(std::move(subs));
    l->filename = strdup("made");
    l->uses_time = uses_time;
    return l;
}

// Releases a bare record array, such as the result of qiv_sub_merge_overlaps, that does not sit in
// a list. The count must be the one the merge returned, not the one that went in.
void free_array(subtitle_tag* a, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        for (int32_t j = 0; j < a[i].lines; ++j) free(a[i].text[j]);
    }
    free(a);
}

// A null row becomes "(null)" because building a std::string from a null pointer is undefined. A
// missing row then shows up as a readable mismatch and does not crash the test.
std::vector<std::string> lines_of(const subtitle_tag& s) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < s.lines; ++i) out.emplace_back(s.text[i] != nullptr ? s.text[i] : "(null)");
    return out;
}

// With QIV_SUB_NOPTS as the time every line goes, including those without an end time, so this
// empties a record between cases.
void clear_embedded(subtitle_tag* s) { qiv_sub_clear_text(s, QIV_SUB_NOPTS); }

// ----------------------------------------------------------------- lines --

TEST(QivSubReader, ReadLineByteModeSplitsAtLineFeedAndCutsLongLines) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // At 2500 characters the line is well past the 999 that one read returns, so the test can tell
    // a cut line from one delivered in pieces.
    std::string longline(2500, 'x');
    std::string path = dir.write("lines.txt", "one\r\n" + longline + "\nlast");
    int32_t ff = 0;
    stream_tag* st = qiv_stream_open(path.c_str(), nullptr, &ff);
    ASSERT_NE(st, nullptr);
    char buf[QIV_SUB_WORK_BUFFER];
    ASSERT_NE(qiv_sub_read_line(st, buf, 0), nullptr);
    // Only LF ends a line in byte mode; the CR before it stays in the result together with the LF.
    EXPECT_STREQ(buf, "one\r\n");
    ASSERT_NE(qiv_sub_read_line(st, buf, 0), nullptr);
    EXPECT_EQ(std::string(buf), std::string(999, 'x'));  // the rest of the line is skipped
    ASSERT_NE(qiv_sub_read_line(st, buf, 0), nullptr);
    // The last line has no LF. It is still returned, and only the read after it gives null.
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(qiv_sub_read_line(st, buf, 0), nullptr);
    qiv_stream_free(st);
}

TEST(QivSubReader, ReadLineUtf16ModesEndAtTwoByteUnits) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Little-endian: CR 0 LF 0 ends after both units; a lone LF 0 ends too.
    std::string le = utf16("ab\r\ncd\nef", false);
    std::string path = dir.write("le.txt", le);
    int32_t ff = 0;
    stream_tag* st = qiv_stream_open(path.c_str(), nullptr, &ff);
    ASSERT_NE(st, nullptr);
    char buf[QIV_SUB_WORK_BUFFER];
    ASSERT_NE(qiv_sub_read_line(st, buf, 1), nullptr);
    // The comparison uses an explicit length because the zero high bytes would end a C string
    // after the first letter. Four units, a, b, CR and LF, make 8 bytes.
    EXPECT_EQ(std::string(buf, 8), utf16("ab\r\n", false));
    ASSERT_NE(qiv_sub_read_line(st, buf, 1), nullptr);
    EXPECT_EQ(std::string(buf, 6), utf16("cd\n", false));
    ASSERT_NE(qiv_sub_read_line(st, buf, 1), nullptr);
    // The end of the file closes the last line just as in byte mode, so two units without a line
    // end are returned as 4 bytes.
    EXPECT_EQ(std::string(buf, 4), utf16("ef", false));
    EXPECT_EQ(qiv_sub_read_line(st, buf, 1), nullptr);
    qiv_stream_free(st);

    // Big-endian: 0 CR and 0 LF each end a line (no pairing).
    std::string be = utf16("ab\r\ncd", true);
    path = dir.write("be.txt", be);
    st = qiv_stream_open(path.c_str(), nullptr, &ff);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(qiv_sub_read_line(st, buf, 2), nullptr);
    // The line stops at the CR unit, so the LF unit that follows becomes a line of its own in the
    // next read. Little-endian mode would have returned both units in one line.
    EXPECT_EQ(std::string(buf, 6), utf16("ab\r", true));
    ASSERT_NE(qiv_sub_read_line(st, buf, 2), nullptr);
    EXPECT_EQ(std::string(buf, 2), utf16("\n", true));
    ASSERT_NE(qiv_sub_read_line(st, buf, 2), nullptr);
    EXPECT_EQ(std::string(buf, 4), utf16("cd", true));
    EXPECT_EQ(qiv_sub_read_line(st, buf, 2), nullptr);
    qiv_stream_free(st);

    // A CR unit followed by something other than an LF unit leaves it for the next line.
    path = dir.write("cr.txt", std::string("a\r\0\nX", 5));
    st = qiv_stream_open(path.c_str(), nullptr, &ff);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(qiv_sub_read_line(st, buf, 1), nullptr);
    EXPECT_EQ(std::string(buf, 3), std::string("a\r\0", 3));
    ASSERT_NE(qiv_sub_read_line(st, buf, 1), nullptr);
    // After CR 0 come the bytes LF X. They are not an LF unit since the second byte is not zero,
    // so both stay in the stream and the next read runs to the end of the file.
    EXPECT_STREQ(buf, "\nX");
    qiv_stream_free(st);
}

TEST(QivSubReader, ConverterDropsAndCountsInvalidUtf8Lines) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // C3 A9 is a valid two-byte UTF-8 sequence, while FF and FE occur in no UTF-8 text, so just
    // the middle line fails the conversion.
    std::string path = dir.write("bad.txt", "ok \xc3\xa9\nbad \xff\xfe\nstill ok\n");
    int32_t ff = 0;
    stream_tag* st = qiv_stream_open(path.c_str(), nullptr, &ff);
    ASSERT_NE(st, nullptr);
    qiv_subcp_open();
    // The counter is global and the reads add to it, so it needs a known start before the first
    // line.
    qiv_sub_lines_dropped = 0;
    char buf[QIV_SUB_WORK_BUFFER];
    ASSERT_NE(qiv_sub_read_line(st, buf, 0), nullptr);
    EXPECT_STREQ(buf, "ok \xc3\xa9\n");
    // Null has two meanings here: a dropped line and the end of the file. The counter tells them
    // apart, going from 0 to 1 for the dropped line and staying at 1 for the end below.
    EXPECT_EQ(qiv_sub_read_line(st, buf, 0), nullptr);
    EXPECT_EQ(qiv_sub_lines_dropped, 1);
    ASSERT_NE(qiv_sub_read_line(st, buf, 0), nullptr);
    EXPECT_STREQ(buf, "still ok\n");
    EXPECT_EQ(qiv_sub_read_line(st, buf, 0), nullptr);
    EXPECT_EQ(qiv_sub_lines_dropped, 1);
    qiv_subcp_close();
    qiv_stream_free(st);
}

// ------------------------------------------------------------- detection --

TEST(QivSubReader, DetectsEachFormatFromItsFirstLines) {
    // One sample file with the format and time flag it should give. A uses_time of 0 means the
    // numbers in the file are frames, and 1 means they are times.
    struct Case {
        const char* name;
        std::string content;
        int32_t format;
        int32_t uses_time;
    };
    // The flag does not follow from the format alone: MPSub gives 0 for "FORMAT=25" and 1 for
    // "FORMAT=TIME". Numbered cues with "-->" count as QIV_SUB_SUBVIEWER, while QIV_SUB_SUBRIP is
    // the form with both times joined by a comma. Several samples put a header or comment line
    // first, so detection has to read on past lines that match nothing.
    const Case cases[] = {
        {"microdvd", "{10}{25}Hello|World\n", QIV_SUB_MICRODVD, 0},
        {"microdvd open end", "{10}{}Hello\n", QIV_SUB_MICRODVD, 0},
        {"psb", "{0:00:01}{0:00:03}Hello\n", QIV_SUB_PSB, 1},
        {"mpl2", "[10][25]Hello\n", QIV_SUB_MPL2, 1},
        {"subrip", "00:00:01.00,00:00:02.00\nHello\n", QIV_SUB_SUBRIP, 1},
        {"srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n", QIV_SUB_SUBVIEWER, 1},
        {"subviewer 2.0", "[INFORMATION]\n{T 00:00:01:00\nHello\n}\n", QIV_SUB_SUBVIEWER2, 1},
        {"sami", "<SAMI>\n<BODY>\n<SYNC Start=1000><P>Hello\n</BODY></SAMI>\n", QIV_SUB_SAMI, 1},
        {"jacosub times", "# comment\n0:00:01.00 0:00:02.00 D Hello\n", QIV_SUB_JACOSUB, 1},
        {"jacosub units", "@30 @60 Hello\n", QIV_SUB_JACOSUB, 1},
        {"vplayer", "00:00:01:Hello\n", QIV_SUB_VPLAYER, 1},
        {"lyrics", "[ti:Song]\n[00:01.00]Hello\n", QIV_SUB_LYRICS, 1},
        {"rt", "<window Width=\"320\">\n<time begin=\"1.0\"/><clear/>Hello\n", QIV_SUB_RT, 1},
        {"ssa", "[Script Info]\n\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\n", QIV_SUB_SSA, 1},
        {"ssa marked", "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi\n", QIV_SUB_SSA, 1},
        {"pjs", "10,20,\"Hello\"\n", QIV_SUB_PJS, 1},
        {"mpsub frames", "TITLE=x\nFORMAT=25\n\n1 2\nHello\n", QIV_SUB_MPSUB, 0},
        {"mpsub time", "FORMAT=TIME\n\n1 2\nHello\n", QIV_SUB_MPSUB, 1},
        {"aqt", "-->> 100\nHello\n\n", QIV_SUB_AQTITLE, 0},
        {"subrip 0.9", "[00:00:01]\nHello\n", QIV_SUB_SUBRIP09, 1},
        {"transcript",
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript><text start=\"1.5\" "
         "dur=\"2\">Hi</text></transcript>\n",
         QIV_SUB_TRANSCRIPT, 1},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int n = 0;
    for (const Case& c : cases) {
        // The running number gives every sample its own file, since the case names contain spaces
        // and dots and are used for messages only.
        std::string path = dir.write("case" + std::to_string(n++), c.content);
        Detected d = detect(path, true);
        // All samples are plain bytes with LF line ends, so the first mode tried, 0, has to find
        // them.
        EXPECT_EQ(d.mode, 0) << c.name;
        EXPECT_EQ(d.format, c.format) << c.name;
        EXPECT_EQ(d.uses_time, c.uses_time) << c.name;
    }
}

TEST(QivSubReader, DetectionPassesAndLimits) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A pass looks at 100 lines. With 99 lines of junk the MicroDVD line is the 100th and is still
    // seen; with one more it is the 101st.
    std::string junk99;
    for (int i = 0; i < 99; ++i) junk99 += "junk line\n";

    // 99 lines without a format, then a MicroDVD line: found in mode 0.
    Detected d = detect(dir.write("99", junk99 + "{1}{2}x\n"), true);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.format, QIV_SUB_MICRODVD);
    // 100 such lines: the pass gives up before it (and no other mode finds it).
    d = detect(dir.write("100", junk99 + "junk line\n{1}{2}x\n"), true);
    // The file holds no zero byte, so modes 1 and 2 find no line end in it and see one long text
    // that begins with "junk line".
    EXPECT_EQ(d.mode, -1);
    EXPECT_EQ(d.format, -1);

    // Five lines that fail the conversion are counted; the sixth ends the pass.
    std::string bad5;
    for (int i = 0; i < 5; ++i) bad5 += "bad \xff\n";
    d = detect(dir.write("bad5", bad5 + "{1}{2}x\n"), true);
    // Five dropped lines are tolerated, so the pass still reaches the sixth line, which carries
    // the format.
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.format, QIV_SUB_MICRODVD);
    d = detect(dir.write("bad6", bad5 + "bad \xff\n{1}{2}x\n"), true);
    // The sixth dropped line ends the pass although the very next line would match. The limit is
    // on failed conversions and is separate from the 100 lines, of which only six were used.
    EXPECT_EQ(d.mode, -1);
    // Without the converter the same lines are just lines that match nothing.
    d = detect(dir.write("bad6b", bad5 + "bad \xff\n{1}{2}x\n"), false);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.format, QIV_SUB_MICRODVD);

    // A line that only ends with a little-endian unit is found in mode 1 ...
    std::string junk100 = junk99 + "junk line\n";
    d = detect(dir.write("mode1", junk100 + std::string("\r\0", 2) + "{1}{2}x" + std::string("\r\0", 2)), true);
    // Mode 0 spends its 100 lines on the junk. Mode 1 takes all the junk up to CR 0 as its first
    // line and then reads "{1}{2}x" as its second.
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.format, QIV_SUB_MICRODVD);
    EXPECT_EQ(d.uses_time, 0);
    // ... and one that only ends with a big-endian unit in mode 2.
    d = detect(dir.write("mode2", junk100 + std::string("x\0\r", 3) + "[00:00:01]" + std::string("\0\n", 2)), true);
    // The x in front of the zero byte keeps it apart from the LF of the last junk line. Without it
    // the bytes LF 0 would form a little-endian line end and mode 1 would also split the file
    // there. With it, only mode 2 sees a line that starts at "[00:00:01]".
    EXPECT_EQ(d.mode, 2);
    EXPECT_EQ(d.format, QIV_SUB_SUBRIP09);
    EXPECT_EQ(d.uses_time, 1);
}

TEST(QivSubReader, Utf16TextIsNotDetectedFromRawBytes) {
    // Modes 1 and 2 hand the raw UTF-16 bytes on; as text they end at the
    // first zero byte, so no pattern matches (the subtitle manager recodes
    // such files to UTF-8 before reading them).
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n";
    // A byte order mark does not change the outcome: detection fails for both byte orders even
    // though the same text in UTF-8 is a plain SRT file.
    EXPECT_EQ(detect(dir.write("le.srt", "\xff\xfe" + utf16(srt, false)), true).mode, -1);
    EXPECT_EQ(detect(dir.write("be.srt", "\xfe\xff" + utf16(srt, true)), true).mode, -1);
    // The whole-file entry refuses such a file as well, here without a byte order mark. The string
    // returned by write() lives until the end of the statement, so its c_str() stays valid during
    // the call.
    EXPECT_EQ(qiv_sub_read_file((dir.write("le2.srt", utf16(srt, false))).c_str(), 0), nullptr);
}

// ------------------------------------------------------------- end times --

TEST(QivSubReader, AdjustTimesCompletesAndCutsEndTimes) {
    // One call of the end-time pass, with start and end pairs before and after. The unit is
    // hundredths of a second when uses_time is 1 and frames when it is 0; an end of 0 stands for a
    // missing one.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> in;
        float fps;
        int32_t block;
        int32_t uses_time;
        std::vector<std::pair<uint32_t, uint32_t>> out;
    };
    // Six seconds are 600 in hundredths and 6 * fps in frames, so at 25 fps 10 becomes 10 + 150 =
    // 160. Ends are inclusive, which is why a cut end is the next start minus 1, 300 giving 299. A
    // small overlap is shared instead: 310 against 300 overlaps by 10, so the first record ends at
    // 304 and the second starts at 305. This is the one case that moves a start.
    const Case cases[] = {
        {"missing ends get six seconds", {{100, 0}, {2000, 0}}, 0, 1, 1, {{100, 700}, {2000, 2600}}},
        {"long ends are cut to six seconds", {{100, 5000}, {6000, 7000}}, 0, 1, 1, {{100, 700}, {6000, 7000}}},
        {"overlap is cut before the next start", {{100, 500}, {300, 600}}, 0, 1, 1, {{100, 299}, {300, 600}}},
        {"a small overlap is split", {{100, 310}, {300, 600}}, 0, 1, 1, {{100, 304}, {305, 600}}},
        {"missing end before the next start", {{100, 0}, {300, 900}}, 0, 1, 1, {{100, 299}, {300, 900}}},
        {"block off keeps overlaps", {{100, 500}, {300, 0}}, 0, 0, 1, {{100, 500}, {300, 900}}},
        {"frames at 25 fps", {{10, 0}, {400, 0}}, 25, 1, 0, {{10, 160}, {400, 550}}},
        {"frames at fps 0 end where they start", {{10, 0}, {400, 0}}, 0, 1, 0, {{10, 10}, {400, 400}}},
    };
    for (const Case& c : cases) {
        std::vector<subtitle_tag> subs;
        // Records without lines own no heap memory, so nothing has to be released after the case.
        for (auto [s, e] : c.in) subs.push_back(make_sub(s, e, {}));
        // The pass changes the records in place, in the vector's own storage, and neither adds nor
        // removes one. It has to be given them in start order.
        qiv_sub_adjust_times(subs.data(), static_cast<int32_t>(subs.size()), c.fps, c.block, c.uses_time);
        ASSERT_EQ(subs.size(), c.out.size());
        for (size_t i = 0; i < subs.size(); ++i) {
            EXPECT_EQ(subs[i].start, c.out[i].first) << c.name << " #" << i;
            EXPECT_EQ(subs[i].end, c.out[i].second) << c.name << " #" << i;
        }
    }
}

// --------------------------------------------------------------- merging --

TEST(QivSubReader, MergeStacksTwoOverlappingEventsIntoThreeRecords) {
    // The count goes in as the number of events and comes back as the number of merged records,
    // which can be larger.
    int32_t count = 2;
    subtitle_tag* subs = make_array({make_sub(100, 500, {"first"}, 2), make_sub(300, 700, {"second"}, 8)});
    // The merge takes over the array it is given. From here on only the result is used and
    // released, never subs.
    subtitle_tag* merged = qiv_sub_merge_overlaps(subs, &count);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(merged[0].start, 100u);
    // Spans are inclusive at both ends, so the first record stops at 300 - 1 and the third starts
    // at 500 + 1. No time belongs to two records.
    EXPECT_EQ(merged[0].end, 299u);
    // The row of the event that is not shown is held by a single space. Each text thus keeps its
    // row through all three records and does not jump when the other one appears or ends.
    EXPECT_EQ(lines_of(merged[0]), (std::vector<std::string>{"first", " "}));
    EXPECT_EQ(merged[1].start, 300u);
    EXPECT_EQ(merged[1].end, 500u);
    EXPECT_EQ(lines_of(merged[1]), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(merged[2].start, 501u);
    EXPECT_EQ(merged[2].end, 700u);
    EXPECT_EQ(lines_of(merged[2]), (std::vector<std::string>{" ", "second"}));
    // A merged record can have only one alignment. All three carry 2, the value of the first
    // event, although the second event came with 8.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(merged[i].alignment, 2) << i;
    free_array(merged, count);
}

TEST(QivSubReader, MergeKeepsSeparateRecordsAndReusesFreedRows) {
    // A and C do not overlap each other, both overlap B: C takes A's rows.
    std::vector<std::string> ten(10, "a");
    // Ten rows per event make the case exact: A and B together fill all 20 rows, so C fits only if
    // the rows of A are used again once A has ended.
    std::vector<std::string> tenb(10, "b");
    std::vector<std::string> tenc(10, "c");
    int32_t count = 4;
    subtitle_tag* subs = make_array(
        {make_sub(0, 100, ten), make_sub(50, 150, tenb), make_sub(120, 200, tenc), make_sub(300, 400, {"alone"})});
    subtitle_tag* merged = qiv_sub_merge_overlaps(subs, &count);
    ASSERT_NE(merged, nullptr);
    // [0,49] A, [50,100] A+B, [101,119] B, [120,150] C+B, [151,200] C, then the lone one.
    ASSERT_EQ(count, 6);
    const uint32_t spans[6][2] = {{0, 49}, {50, 100}, {101, 119}, {120, 150}, {151, 200}, {300, 400}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(merged[i].start, spans[i][0]) << i;
        EXPECT_EQ(merged[i].end, spans[i][1]) << i;
    }
    // Every record of the group has the full 20 rows, even where just one event of ten lines is
    // showing and the other ten rows are placeholders.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(merged[i].lines, 20) << i;
    // Record 3 covers 120 to 150. C sits in rows 0 to 9, which A used before, while B stays in
    // rows 10 to 19 where it started. Record 2 covers 101 to 119, between A and C, so its row 0 is
    // blank.
    EXPECT_STREQ(merged[3].text[0], "c");
    EXPECT_STREQ(merged[3].text[10], "b");
    EXPECT_STREQ(merged[2].text[0], " ");
    // The last event overlaps nothing, so it keeps its single line and gets no placeholder rows.
    EXPECT_EQ(lines_of(merged[5]), (std::vector<std::string>{"alone"}));
    free_array(merged, count);
}

// Fifteen and ten rows would need 25, more than a record holds. The two events then come back
// unchanged, still overlapping between 50 and 100, and no line is lost.
TEST(QivSubReader, MergeCopiesGroupsThatNeedMoreThanTwentyRows) {
    std::vector<std::string> fifteen(15, "x");
    std::vector<std::string> ten(10, "y");
    int32_t count = 2;
    subtitle_tag* subs = make_array({make_sub(0, 100, fifteen), make_sub(50, 150, ten)});
    subtitle_tag* merged = qiv_sub_merge_overlaps(subs, &count);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(merged[0].start, 0u);
    EXPECT_EQ(merged[0].end, 100u);
    EXPECT_EQ(merged[0].lines, 15);
    EXPECT_EQ(merged[1].start, 50u);
    EXPECT_EQ(merged[1].end, 150u);
    EXPECT_EQ(merged[1].lines, 10);
    free_array(merged, count);
}

// ---------------------------------------------------------------- lookup --

// Whether the lookup handed a record (or none) to the subtitle manager since
// arm(): the manager's set-current operation marks the OSD's last-changed
// type as the subtitle type.
class HandOver {
  public:
    // Sets the remembered type to something the lookup never sets, so that a later subtitle type
    // must come from a hand-over.
    void arm() { qiv_osd_changed(OSDTYPE_PROGBAR); }
    // The call returns the previous type and stores the new one, so asking also arms again. A
    // second call right after a true answer returns false.
    bool happened() { return qiv_osd_changed(OSDTYPE_PROGBAR) == OSDTYPE_SUBTITLE; }
};

TEST(QivSubReader, FindChoosesRecordsAndRemembersGaps) {
    subtitle_list_tag* list =
        make_list({make_sub(100, 200, {"a"}), make_sub(300, 400, {"b"}), make_sub(500, 600, {"c"})});
    subtitle_tag* subs = list->subtitles;
    HandOver handed;
    // The shown record and the gap live outside the list and outlast a test, so each lookup test
    // starts by forgetting them.
    qiv_sub_find_forget();

    handed.arm();
    qiv_sub_find(list, 150);
    EXPECT_EQ(qiv_sub_find_last(), &subs[0]);
    EXPECT_TRUE(handed.happened());
    handed.arm();
    qiv_sub_find(list, 200);  // still inside: nothing changes
    EXPECT_FALSE(handed.happened());
    EXPECT_EQ(qiv_sub_find_last(), &subs[0]);

    qiv_sub_find(list, 350);  // the next record
    EXPECT_EQ(qiv_sub_find_last(), &subs[1]);
    handed.arm();
    // Record b ends at 400 and c starts at 500. Both bounds are outside the gap, so keys 401 to
    // 499 are answered from memory without a search.
    qiv_sub_find(list, 450);  // between records: none, gap (400, 500)
    EXPECT_TRUE(handed.happened());
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    handed.arm();
    qiv_sub_find(list, 499);  // inside the gap: nothing changes
    EXPECT_FALSE(handed.happened());
    // 500 is the gap's upper bound and therefore outside it, so the list is searched again and
    // finds c at its first time unit.
    qiv_sub_find(list, 500);
    EXPECT_EQ(qiv_sub_find_last(), &subs[2]);

    // Past the last record: the gap reaches 2147483647.
    qiv_sub_find(list, 601);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    handed.arm();
    qiv_sub_find(list, 2000000000);
    // The largest key still inside the gap. Neither this lookup nor the one before it may hand
    // anything over.
    qiv_sub_find(list, INT32_MAX - 1);
    EXPECT_FALSE(handed.happened());
    handed.arm();
    // Outside the gap the search runs again and hands over "none" a second time, even though
    // nothing was showing. A hand-over therefore does not prove that the shown record changed.
    qiv_sub_find(list, INT32_MAX);  // the gap's end is outside it
    EXPECT_TRUE(handed.happened());
    EXPECT_EQ(qiv_sub_find_last(), nullptr);

    // Keys of 0 or less never show a subtitle.
    qiv_sub_find(list, 150);
    // A record is shown first so that the null results for 0 and -100 come from an actual removal
    // and not from the state left by the earlier lookups.
    EXPECT_EQ(qiv_sub_find_last(), &subs[0]);
    qiv_sub_find(list, 0);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    qiv_sub_find(list, -100);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);

    // Before the first record: gap (key - 1, first start).
    qiv_sub_find(list, 50);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    handed.arm();
    // The lookup at 50 remembered the gap (49, 100), so 99 is answered without a search, while
    // 100, the start of the first record, is outside the gap.
    qiv_sub_find(list, 99);
    EXPECT_FALSE(handed.happened());
    qiv_sub_find(list, 100);
    EXPECT_EQ(qiv_sub_find_last(), &subs[0]);

    // Forgetting the shown record hands it again.
    qiv_sub_find_forget();
    // The key 120 lies in the same record as the key 100 before it. Without the call to
    // qiv_sub_find_forget the lookup would see no change and hand nothing over.
    handed.arm();
    qiv_sub_find(list, 120);
    EXPECT_TRUE(handed.happened());
    EXPECT_EQ(qiv_sub_find_last(), &subs[0]);

    // Freeing the list drops what the lookup remembers of it.
    qiv_sub_free(list);
    // The record freed here was the shown one. If the pointer stayed, the next lookup would
    // compare its key with freed memory.
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
}

TEST(QivSubReader, FindBisectsLargeListsAndResetsTheGapForNewLists) {
    std::vector<subtitle_tag> subs;
    // Record i covers 1000 + 100 * i up to 49 units later, which leaves a gap of 50 before the
    // next. Record 3, for example, covers 1300 to 1349.
    for (uint32_t i = 0; i < 1000; ++i) subs.push_back(make_sub(1000 + i * 100, 1000 + i * 100 + 49, {"x"}));
    subtitle_list_tag* list = make_list(subs);
    qiv_sub_find_forget();
    // The jumps go far forward and back, so the shown record and the one after it are no help and
    // the search has to find the place. Only 500 to 501 is a step to the next record. The key for
    // 737 is 1000 + 73700 + 20 = 74720.
    for (uint32_t i : {737u, 3u, 999u, 0u, 500u, 501u, 12u}) {
        qiv_sub_find(list, static_cast<int32_t>(1000 + i * 100 + 20));
        EXPECT_EQ(qiv_sub_find_last(), &list->subtitles[i]) << i;
    }
    // Keys in the gaps choose nothing.
    qiv_sub_find(list, 1000 + 600 * 100 + 70);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    // Key 1299 falls between record 2, which ends at 1249, and record 3, which starts at 1300. The
    // remembered gap (1249, 1300) is what the next step needs.
    qiv_sub_find(list, 1000 + 2 * 100 + 99);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);

    // A new list forgets the gap of the old one.
    subtitle_list_tag* other = make_list({make_sub(1290, 1300, {"y"})});
    // Key 1295 lies inside the gap just remembered for the old list. If the gap survived the
    // change of list, the lookup would answer "nothing" and miss the record that covers 1290 to
    // 1300.
    qiv_sub_find(other, 1295);
    EXPECT_EQ(qiv_sub_find_last(), &other->subtitles[0]);
    qiv_sub_free(other);
    qiv_sub_free(list);

    // An empty list changes nothing.
    subtitle_list_tag empty{};
    // This list is on the stack and owns no heap blocks, so it is not passed to qiv_sub_free.
    qiv_sub_find(&empty, 10);
    qiv_sub_find(nullptr, 10);
    // Freeing the shown list above left null, and neither an empty nor a null list may change
    // that.
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
}

// -------------------------------------------------------- embedded tracks --

TEST(QivSubReader, AddTextRemovesMarkupAndSplitsLines) {
    // The text of one packet of an embedded track and the lines it should leave in an empty
    // record.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // In "x<a{b>c}y" the brace opens inside the angle bracket and closes after it. Each kind is
    // followed on its own, so c is still hidden by the open brace after ">" has closed the tag,
    // and only x and y remain. A backslash followed by N or n breaks the line; in front of a
    // bracket or another backslash it makes that character plain text. Breaks without text between
    // them add no empty lines.
    const Case cases[] = {
        {"markup", "<i>Hello</i> {\\b1}World{\\b0}!", {"Hello World!"}},
        {"line breaks", "one\\Ntwo\\nthree\r\nfour", {"one", "two", "three", "four"}},
        {"empty and repeated breaks", "\\N\n\none\n\n\\N\rtwo\n", {"one", "two"}},
        {"escapes keep the character", "a\\{b\\\\c\\<d", {"a{b\\c<d"}},
        {"kinds tracked apart", "x<a{b>c}y", {"xy"}},
        {"only markup", "<b></b>{\\an8}", {}},
    };
    for (const Case& c : cases) {
        subtitle_tag sub{};
        qiv_sub_add_text(&sub, c.text.data(), static_cast<int32_t>(c.text.size()), 7.5, 1);
        EXPECT_EQ(lines_of(sub), c.lines) << c.name;
        // Every line of the packet gets the packet's end time, not just the first or last.
        for (int32_t i = 0; i < sub.lines; ++i) EXPECT_EQ(sub.endpts[i], 7.5) << c.name;
        clear_embedded(&sub);
        EXPECT_EQ(sub.lines, 0);
    }
}

TEST(QivSubReader, AddTextCapsLinesAndLengthAndDropsADuplicateLastLine) {
    subtitle_tag sub{};
    std::string many;
    // The 25 lines exceed the 20 a record holds. The first 20 are kept, so the last one stored is
    // "line19" and the rest of the text is dropped.
    for (int i = 0; i < 25; ++i) many += "line" + std::to_string(i) + "\n";
    qiv_sub_add_text(&sub, many.data(), static_cast<int32_t>(many.size()), 1.0, 1);
    ASSERT_EQ(sub.lines, 20);
    EXPECT_STREQ(sub.text[19], "line19");
    qiv_sub_add_text(&sub, "more", 4, 1.0, 1);  // full: nothing
    EXPECT_EQ(sub.lines, 20);
    clear_embedded(&sub);

    // A line holds at most 511 characters. The remainder is not lost but goes on in a new line, so
    // 600 gives 511 and 89.
    std::string longtext(600, 'z');
    qiv_sub_add_text(&sub, longtext.data(), 600, 1.0, 1);
    ASSERT_EQ(sub.lines, 2);
    EXPECT_EQ(strlen(sub.text[0]), 511u);
    EXPECT_EQ(strlen(sub.text[1]), 89u);
    clear_embedded(&sub);

    // Only len bytes are taken.
    qiv_sub_add_text(&sub, "abcdef", 3, 1.0, 1);
    EXPECT_EQ(lines_of(sub), std::vector<std::string>{"abc"});
    // The same text again: one line with the later end time.
    qiv_sub_add_text(&sub, "abc", 3, 4.0, 1);
    EXPECT_EQ(lines_of(sub), std::vector<std::string>{"abc"});
    EXPECT_EQ(sub.endpts[0], 4.0);
    // An earlier end time does not shorten the line: 2.0 comes after 4.0 and the line keeps 4.0.
    qiv_sub_add_text(&sub, "abc", 3, 2.0, 1);
    EXPECT_EQ(sub.lines, 1);
    EXPECT_EQ(sub.endpts[0], 4.0);
    clear_embedded(&sub);
}

TEST(QivSubReader, ClearTextRemovesEndedLines) {
    // Three lines with end times 1.0, none and 3.0 cover the three ways the clearing call can
    // treat a line.
    subtitle_tag sub{};
    qiv_sub_add_text(&sub, "a", 1, 1.0, 1);
    qiv_sub_add_text(&sub, "b", 1, QIV_SUB_NOPTS, 1);
    qiv_sub_add_text(&sub, "c", 1, 3.0, 1);
    ASSERT_EQ(sub.lines, 3);
    EXPECT_EQ(qiv_sub_clear_text(&sub, 0.5), 0);
    EXPECT_EQ(sub.lines, 3);
    // A line counts as ended when its end time equals the given time, so 1.0 removes "a" while 0.5
    // above removed nothing.
    EXPECT_EQ(qiv_sub_clear_text(&sub, 1.0), 1);  // "a" ended
    EXPECT_EQ(lines_of(sub), (std::vector<std::string>{"b", "c"}));
    // The end times have to move up together with the texts. "c" went from index 2 to 1 and must
    // bring its 3.0 along, otherwise it would inherit the missing end time of "b" and never be
    // removed by time.
    EXPECT_EQ(sub.endpts[1], 3.0);
    EXPECT_EQ(qiv_sub_clear_text(&sub, 100.0), 1);  // "b" has no end time and stays
    EXPECT_EQ(lines_of(sub), std::vector<std::string>{"b"});
    // With no time given, lines without an end time go too. This is the only call here that
    // removes "b".
    EXPECT_EQ(qiv_sub_clear_text(&sub, QIV_SUB_NOPTS), 1);
    EXPECT_EQ(sub.lines, 0);
    // Nothing is left to remove, so the result is 0 as it was for the call at 0.5.
    EXPECT_EQ(qiv_sub_clear_text(&sub, QIV_SUB_NOPTS), 0);
}

TEST(QivSubReader, SetMultilineTextSplitsAtBarsAndLineEnds) {
    subtitle_tag sub{};
    // The line end and the two bars between "two" and "three" enclose only empty parts, which take
    // no row, so the three texts land in rows 0 to 2.
    EXPECT_EQ(qiv_sub_set_multiline_text(&sub, "one|two\r\n||three", 0), 3);
    EXPECT_EQ(lines_of(sub), (std::vector<std::string>{"one", "two", "three"}));
    // This function is given rows directly and not through qiv_sub_add_text, so the test frees
    // them itself.
    for (int32_t i = 0; i < sub.lines; ++i) free(sub.text[i]);

    subtitle_tag later{};
    later.text[0] = strdup("zero");
    // The third argument is the first row to fill, and the result is the index after the last
    // filled row, counted from row 0: starting at 18 it is 20, not 2. "c" and "d" find no row and
    // are dropped.
    EXPECT_EQ(qiv_sub_set_multiline_text(&later, "a|b|c|d", 18), 20);  // stops after index 19
    EXPECT_STREQ(later.text[18], "a");
    EXPECT_STREQ(later.text[19], "b");
    // The rows are freed by index because only 0, 18 and 19 were filled.
    free(later.text[0]);
    free(later.text[18]);
    free(later.text[19]);
}

TEST(QivSubReader, LoadVobsubOpensThePathWithoutItsExtension) {
    // These are static because a lambda can become a plain function pointer only if it captures
    // nothing, and static locals can be used without a capture.
    static std::string opened;
    static int calls = 0;
    auto open = [](const char* base, const char* ifo, int32_t force, void* holder) -> void* {
        ++calls;
        opened = base;
        EXPECT_EQ(ifo, nullptr);
        EXPECT_EQ(force, 0);
        // The holder pointer comes back as the handle, so the loader gets a non-null result
        // without any real VobSub file.
        return holder;
    };
    int holder = 0;
    qiv_sub_load_vobsub("/movies/film.en.sub", nullptr, &holder, open);
    // Only the last extension goes: ".sub" is removed and ".en" stays part of the base name.
    EXPECT_EQ(opened, "/movies/film.en");
    qiv_sub_load_vobsub("/movies/film", nullptr, &holder, open);
    // A path without an extension is passed on unchanged.
    EXPECT_EQ(opened, "/movies/film");
    qiv_sub_load_vobsub(nullptr, nullptr, &holder, open);
    // The null path never reached the callback: the count is still the two calls made before it.
    EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------- whole files --

TEST(QivSubReader, ReadFileRejectsMissingAndUndetectableFiles) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(qiv_sub_read_file(nullptr, 0), nullptr);
    EXPECT_EQ(qiv_sub_read_file("/nonexistent/dir/none.srt", 0), nullptr);
    EXPECT_EQ(qiv_sub_read_file(dir.write("plain.txt", "just some text\nno times\n").c_str(), 0), nullptr);
    EXPECT_EQ(qiv_sub_read_file(dir.write("empty.txt", "").c_str(), 0), nullptr);
    // The global format is left at -1 by the failed detection, not at the format of some earlier
    // file.
    EXPECT_EQ(qiv_sub_format, -1);
    // A reader's error rejects the whole file (a PJS line without its quote).
    const std::string pjs = "10,20,\"one\"\n30,40,\"two\"\n";
    // The two good lines are read on their own first. When the same lines plus a broken third then
    // fail, the cause can only be the third line, and the records already read are not handed out
    // as a partial list.
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("good.pjs", pjs).c_str(), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);
    qiv_sub_free(list);
    EXPECT_EQ(qiv_sub_read_file(dir.write("bad.pjs", pjs + "50,60,three\n").c_str(), 0), nullptr);
}

// The reader's memory entry reads every format of the fuzz seeds (one file
// per format), and a file gives what its bytes give.
TEST(QivSubReader, MemoryEntryReadsEachFormatOfTheSeedsAsItsFileDoes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string seeds = std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/sub_text";
    std::vector<std::string> names;
    // If the folder cannot be opened, names stays empty and the size check below fails. Without
    // that check the loop would run zero times and the test would pass having read nothing.
    if (DIR* d = opendir(seeds.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order, so sorting keeps the order of the runs and their
    // messages the same everywhere.
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 20u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::ifstream in(seeds + "/" + name, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        subtitle_list_tag* mem = qiv_sub_read_memory(bytes.data(), static_cast<int64_t>(bytes.size()), "m", 25);
        // Garbage is no subtitle; UTF-16 text reaches the reader recoded to UTF-8 only.
        if (name.find("garbage") != std::string::npos || name.find("utf16") != std::string::npos) {
            EXPECT_EQ(mem, nullptr);
            // The file entry has to agree with the memory entry on refusals too, not only on the
            // texts both can read.
            EXPECT_EQ(qiv_sub_read_file(dir.write(name, bytes).c_str(), 25), nullptr);
            continue;
        }
        ASSERT_NE(mem, nullptr);
        EXPECT_GE(mem->count, 2);
        // The memory entry stores the name it was given. The file entry stores its path, so the
        // two names are left out of the comparison below.
        EXPECT_STREQ(mem->filename, "m");
        subtitle_list_tag* file = qiv_sub_read_file(dir.write(name, bytes).c_str(), 25);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->count, mem->count);
        EXPECT_EQ(file->uses_time, mem->uses_time);
        for (int32_t i = 0; i < mem->count; ++i) {
            EXPECT_EQ(file->subtitles[i].start, mem->subtitles[i].start) << i;
            EXPECT_EQ(file->subtitles[i].end, mem->subtitles[i].end) << i;
            EXPECT_EQ(lines_of(file->subtitles[i]), lines_of(mem->subtitles[i])) << i;
        }
        qiv_sub_free(file);
        qiv_sub_free(mem);
    }
    // A null buffer is refused, and so is a null name in the call after it, even though the text
    // there is a valid MicroDVD line.
    EXPECT_EQ(qiv_sub_read_memory(nullptr, 0, "m", 25), nullptr);
    EXPECT_EQ(qiv_sub_read_memory("{1}{2}a\n", 9, nullptr, 25), nullptr);
}

TEST(QivSubReader, ReadFileCountsDroppedLinesUpToFive) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Lines 1 to `bad` of ten MicroDVD lines are not UTF-8.
    auto file = [](int bad) {
        std::string s;
        for (int i = 0; i < 10; ++i) {
            s += "{" + std::to_string(i * 100 + 10) + "}{" + std::to_string(i * 100 + 50) + "}";
            s += i >= 1 && i <= bad ? "bad \xff text\n" : "line " + std::to_string(i) + "\n";
        }
        return s;
    };
    std::string path = dir.write("five.sub", file(5));
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 25);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->dropped, 5);
    ASSERT_EQ(list->count, 5);
    EXPECT_EQ(list->uses_time, 0);
    EXPECT_EQ(list->filename, path);
    const uint32_t starts[5] = {10, 610, 710, 810, 910};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list->subtitles[i].start, starts[i]) << i;
    EXPECT_STREQ(list->subtitles[1].text[0], "line 6");
    qiv_sub_free(list);

    // One more bad line refuses the whole file, although four valid records would remain.
    EXPECT_EQ(qiv_sub_read_file(dir.write("six.sub", file(6)).c_str(), 25), nullptr);
    list = qiv_sub_read_file(dir.write("none.sub", file(0)).c_str(), 25);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->dropped, 0);
    EXPECT_EQ(list->count, 10);
    qiv_sub_free(list);
}

TEST(QivSubReader, ReadFileSortsGrowsAndCompletesEndTimes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // MicroDVD at fps 0: six seconds are 0 frames, so every record ends where it starts.
    std::string mdvd = "{300}{}c\n{100}{}a\n{200}{250}b\n";
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("a.sub", mdvd).c_str(), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    // The end given for b, 250, is cut to its start as well: with a limit of 0 frames a present
    // end counts as too long.
    const uint32_t want[3][2] = {{100, 100}, {200, 200}, {300, 300}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->subtitles[i].start, want[i][0]) << i;
        EXPECT_EQ(list->subtitles[i].end, want[i][1]) << i;
        // The file lists c, a, b, so the letters show that each text moved together with its
        // times.
        EXPECT_EQ(list->subtitles[i].text[0][0], 'a' + i) << i;
    }
    qiv_sub_free(list);

    // 100 cues in reverse order: the list grows past 32 + 16 records and ends sorted.
    std::string srt;
    for (int i = 99; i >= 0; --i) {
        char cue[128];
        // Cue i starts at second i and lasts half a second. Cue 99 is written as 00:01:39,000 to
        // 00:01:39,500 and must come back as 9900 to 9950.
        snprintf(cue, sizeof cue, "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\ncue %d\n\n", i + 1, i / 60, i % 60,
                 i / 60, i % 60, i);
        srt += cue;
    }
    list = qiv_sub_read_file(dir.write("many.srt", srt).c_str(), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 100);
    EXPECT_EQ(list->uses_time, 1);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(list->subtitles[i].start, static_cast<uint32_t>(i * 100)) << i;
        EXPECT_EQ(list->subtitles[i].end, static_cast<uint32_t>(i * 100 + 50)) << i;
        EXPECT_EQ(std::string(list->subtitles[i].text[0]), "cue " + std::to_string(i)) << i;
    }
    qiv_sub_free(list);
}

// Cues out of time order are sorted once: 50,000 shuffled cues give what the
// sorted file gives, and take about as long (no insertion per cue).
TEST(QivSubReader, ShuffledCuesAreSortedOnceWithTheSortedFilesResult) {
    constexpr int kCues = 50000;
    std::vector<int> order(kCues);
    for (int i = 0; i < kCues; ++i) order[i] = i;
    // The fixed seed gives the same order in every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // A Fisher-Yates shuffle: going down from the end, each place is swapped with one at or before
    // it, so every cue stays in the list exactly once.
    for (int i = kCues - 1; i > 0; --i) {
        // The multiplication wraps at 32 bits, which is defined for unsigned numbers. The low bits
        // of such a generator repeat after short periods, so the next line shifts them out.
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[(seed >> 8) % static_cast<uint32_t>(i + 1)]);
    }
    auto srt = [](const std::vector<int>& cues) {
        std::string out;
        char cue[160];
        for (size_t n = 0; n < cues.size(); ++n) {
            const int i = cues[n];
            const int s = i;  // one cue a second, shown for half a second
            // The number in front is the cue's place in the file and not its time order, so it
            // counts upwards in the shuffled file too. Cue 49999 becomes 13:53:19, since 13 * 3600
            // + 53 * 60 + 19 = 49999.
            snprintf(cue, sizeof cue, "%zu\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,500\ncue %d\n\n", n + 1, s / 3600,
                     s / 60 % 60, s % 60, s / 3600, s / 60 % 60, s % 60, i);
            out += cue;
        }
        return out;
    };
    std::vector<int> sorted(kCues);
    for (int i = 0; i < kCues; ++i) sorted[i] = i;
    const std::string in_order = srt(sorted);
    const std::string shuffled = srt(order);

    auto read = [](const std::string& text, double* seconds) {
        // The steady clock never jumps when the system time is set, so the difference is a true
        // duration.
        const auto t0 = std::chrono::steady_clock::now();
        subtitle_list_tag* list = qiv_sub_read_memory(text.data(), static_cast<int64_t>(text.size()), "s", 0);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return list;
    };
    double sorted_s = 0, shuffled_s = 0;
    subtitle_list_tag* a = read(in_order, &sorted_s);
    subtitle_list_tag* b = read(shuffled, &shuffled_s);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->count, kCues);
    ASSERT_EQ(b->count, kCues);
    for (int i = 0; i < kCues; ++i) {
        // ASSERT stops at the first difference; EXPECT could print a message for each of the
        // 50,000 cues.
        ASSERT_EQ(b->subtitles[i].start, a->subtitles[i].start) << i;
        ASSERT_EQ(b->subtitles[i].end, a->subtitles[i].end) << i;
        ASSERT_EQ(lines_of(b->subtitles[i]), lines_of(a->subtitles[i])) << i;
    }
    EXPECT_EQ(a->subtitles[kCues - 1].start, static_cast<uint32_t>((kCues - 1) * 100));
    qiv_sub_free(a);
    qiv_sub_free(b);
    // The limit is relative to the sorted run so that it holds on slow and fast machines, and the
    // fixed half second absorbs noise when both runs are short. Moving records for each cue would
    // make the shuffled time grow with the square of the count.
    EXPECT_LT(shuffled_s, 3 * sorted_s + 0.5) << "sorted " << sorted_s << " s, shuffled " << shuffled_s << " s";
}

// A previous-end mark ends the record before a record's place in start order,
// and a record placed before others takes that record's end.
TEST(QivSubReader, PreviousEndMarksFollowTheStartOrder) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string aqt = "-->> 300\nc\n\n-->> 100\na\n\n-->> 200\nb\n\n";
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("shuffled.aqt", aqt).c_str(), 25);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    // The blocks arrive as 300, 100, 200. After ordering, a ends one frame before b and b one
    // frame before c, at 199 and 299. Nothing follows c, so it gets six seconds at 25 fps, 300 +
    // 150 = 450.
    const uint32_t want[3][2] = {{100, 199}, {200, 299}, {300, 450}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->subtitles[i].start, want[i][0]) << i;
        EXPECT_EQ(list->subtitles[i].end, want[i][1]) << i;
        EXPECT_EQ(list->subtitles[i].text[0][0], 'a' + i) << i;
    }
    qiv_sub_free(list);
}

TEST(QivSubReader, ReadFileCutsOverlappingSrtCues) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // These are the same times as in the SSA test below. For SRT the first cue is cut at 299 and
    // two records remain, whereas SSA events are stacked into three.
    std::string srt =
        "1\n00:00:01,000 --> 00:00:05,000\nfirst\n\n"
        "2\n00:00:03,000 --> 00:00:07,000\nsecond\n\n";
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("cut.srt", srt).c_str(), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->subtitles[0].start, 100u);
    EXPECT_EQ(list->subtitles[0].end, 299u);
    EXPECT_EQ(list->subtitles[1].start, 300u);
    EXPECT_EQ(list->subtitles[1].end, 700u);
    qiv_sub_free(list);
}

TEST(QivSubReader, ReadFileStacksOverlappingSsaEvents) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string ass =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:01.00,0:00:05.00,Default,,0,0,0,,{\\i1}first{\\i0}\n"
        "Dialogue: 0,0:00:03.00,0:00:07.00,Default,,0,0,0,,second\n";
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("stack.ass", ass).c_str(), 0);
    ASSERT_NE(list, nullptr);
    // Two events give three records: the first alone, both together and the second alone. The
    // italic codes around "first" are gone from the text before it is stacked.
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(list->subtitles[0].start, 100u);
    EXPECT_EQ(list->subtitles[0].end, 299u);
    EXPECT_EQ(lines_of(list->subtitles[0]), (std::vector<std::string>{"first", " "}));
    EXPECT_EQ(list->subtitles[1].start, 300u);
    EXPECT_EQ(list->subtitles[1].end, 500u);
    EXPECT_EQ(lines_of(list->subtitles[1]), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(list->subtitles[2].start, 501u);
    EXPECT_EQ(list->subtitles[2].end, 700u);
    EXPECT_EQ(lines_of(list->subtitles[2]), (std::vector<std::string>{" ", "second"}));
    qiv_sub_free(list);
}

TEST(QivSubReader, ReadFileAppliesThePreviousEndMarker) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // AQTitle blocks end one frame before the next block starts.
    std::string aqt = "-->> 100\nfirst\n\n-->> 250\nsecond\n\n";
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("a.aqt", aqt).c_str(), 25);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->uses_time, 0);
    EXPECT_EQ(list->subtitles[0].start, 100u);
    // The mark that opens the second block supplies this end: 250 - 1 = 249. Without it the record
    // would last six seconds, up to frame 250.
    EXPECT_EQ(list->subtitles[0].end, 249u);
    EXPECT_EQ(list->subtitles[1].start, 250u);
    EXPECT_EQ(list->subtitles[1].end, 400u);  // six seconds at 25 fps
    qiv_sub_free(list);
}

TEST(QivSubReader, ReadFileGivesEachLyricsTimeTagItsOwnRecord) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    subtitle_list_tag* list =
        qiv_sub_read_file(dir.write("song.lrc", "[ti:Song]\n[00:01.00][00:05.00]Hello\n").c_str(), 0);
    ASSERT_NE(list, nullptr);
    // The title line gives no record, and the two time tags on the lyrics line give one each.
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->subtitles[0].start, 100u);
    EXPECT_EQ(list->subtitles[0].end, 499u);  // up to the next start
    EXPECT_EQ(list->subtitles[1].start, 500u);
    EXPECT_EQ(list->subtitles[1].end, 1100u);  // six seconds
    for (int i = 0; i < 2; ++i) EXPECT_EQ(lines_of(list->subtitles[i]), std::vector<std::string>{"Hello"}) << i;
    qiv_sub_free(list);
}

TEST(QivSubReader, FreeingAnotherListForgetsARecordOfIt) {
    subtitle_list_tag* first = make_list({make_sub(100, 200, {"a"})});
    subtitle_list_tag* second = make_list({make_sub(1000, 2000, {"b"})});
    qiv_sub_find_forget();
    qiv_sub_find(first, 150);
    ASSERT_EQ(qiv_sub_find_last(), &first->subtitles[0]);
    // Key 150 is in no record of the second list. The shown record is tested before the list is
    // searched, so a record of the first list stays current while the lookup already works on the
    // second.
    qiv_sub_find(second, 150);  // a new list; the shown record still holds the key
    EXPECT_EQ(qiv_sub_find_last(), &first->subtitles[0]);
    // The list given to the last lookup is second, yet the remembered record belongs to first.
    // Freeing therefore has to check whom the record belongs to; comparing with the last list
    // alone would leave a dangling pointer.
    qiv_sub_free(first);
    EXPECT_EQ(qiv_sub_find_last(), nullptr);
    qiv_sub_find(second, 1500);
    EXPECT_EQ(qiv_sub_find_last(), &second->subtitles[0]);
    qiv_sub_free(second);
}

}  // namespace

// Reading a file leaves nothing behind for the next one: a second MPSub file
// is not shifted by where the first ended, and a JACOsub file without "#T"
// does not inherit an earlier file's resolution.
TEST(QivSubReader, EachFileStartsFromTheFormatsInitialState) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // MPSub numbers are a wait and a duration, each counted from the end of the record before. The
    // first record starts at 150 and lasts 200, so it ends at 350, and a wait of 0.5 s puts the
    // second at 400.
    const std::string mpsub = dir.write("a.mpsub", "FORMAT=TIME\n\n1.5 2\nHello\n\n0.5 1.25\nNext\n");
    // The second round reads the same file. A position left over from the first would add to every
    // start, so the 150 and 400 expected in both rounds show that it begins at 0 again.
    for (int round = 0; round < 2; ++round) {
        subtitle_list_tag* list = qiv_sub_read_file(mpsub.c_str(), 0);
        ASSERT_NE(list, nullptr) << round;
        ASSERT_EQ(list->count, 2) << round;
        EXPECT_EQ(list->subtitles[0].start, 150u) << round;
        EXPECT_EQ(list->subtitles[1].start, 400u) << round;
        qiv_sub_free(list);
    }
    // This file sets its own resolution with "#T100" and exists mainly to leave a setting behind
    // for the file read after it.
    subtitle_list_tag* list = qiv_sub_read_file(dir.write("a.jss", "#T100\n0:00:01.00 0:00:02.00 D One\n").c_str(), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->subtitles[0].start, 100u);
    qiv_sub_free(list);
    list = qiv_sub_read_file(dir.write("b.jss", "0:00:01.00 0:00:02.00 D One\n").c_str(), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->subtitles[0].start, 100u);  // 1 s at the default 30 units per second
    EXPECT_EQ(list->subtitles[0].end, 200u);
    qiv_sub_free(list);
}
