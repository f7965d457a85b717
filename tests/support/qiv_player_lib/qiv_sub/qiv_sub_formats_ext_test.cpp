// Format readers MPSub, AQTitle, SubViewer 2.0, SubRip 0.9, JACOsub, MPL2,
// transcript XML, LRC and PowerDivX: each read alone over a small file, and
// whole files through qiv_sub_read_file (detection, end-time completion).

#include "qiv_sub/qiv_sub_formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A comparable copy of one cue. It owns its strings, so it stays valid after the reader's C
// buffers are freed. Times are in hundredths of a second for time-based formats and in frames for
// frame-based ones.
struct Rec {
    uint32_t start;
    uint32_t end;
    std::vector<std::string> lines;
    int alignment;

    bool operator==(const Rec& o) const {
        return start == o.start && end == o.end && lines == o.lines && alignment == o.alignment;
    }
};

// Found by GoogleTest through argument-dependent lookup when a comparison fails, so it has to stay
// in the same namespace as Rec. The quotes around each line make empty lines and stray spaces
// visible.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
    os << "{" << r.start << ", " << r.end << ", [";
    for (const auto& l : r.lines) os << "\"" << l << "\" ";
    return os << "], a" << r.alignment << "}";
}

Rec to_rec(const subtitle_tag& s) {
    Rec r{s.start, s.end, {}, s.alignment};
    // The second bound keeps the loop inside the text array even if a reader reports too many
    // lines. A null slot within the count becomes "<null>", so it shows up as a mismatch instead
    // of building a std::string from a null pointer.
    for (int32_t i = 0; i < s.lines && i < QIV_SUB_MAX_TEXT; ++i)
        r.lines.emplace_back(s.text[i] ? s.text[i] : "<null>");
    return r;
}

// A temporary folder with one subtitle file, removed at the end.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qiv_sub_fmt_ext_XXXXXX";
        char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "";
        path_ = dir_ + "/sub.txt";
        // Binary mode and the explicit size write the content byte for byte, which matters for the
        // cases that mix \r\n with \n.
        FILE* f = std::fopen(path_.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() {
        // The file goes first because rmdir removes only an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

// The reader state a new process starts with.
void reset_reader_state(float mpsub_multiplier) {
    // These are globals that readers carry from one call to the next. Without a reset, one case's
    // shift, offset or position would move the times of the following case.
    qiv_sub_previous_end = 0;
    qiv_sub_mpsub_position = 0.0f;
    // MPSub times are scaled by this factor: with 100, "1.5 2" becomes 150 to 350, and with 1 the
    // numbers stay frames.
    qiv_sub_mpsub_multiplier = mpsub_multiplier;
    qiv_sub_jacosub_resolution = 30;
    qiv_sub_jacosub_shift = 0;
    qiv_sub_lrc_offset = 0;
}

// Records read before an error are kept, so a case can check both what was delivered and how
// reading stopped.
struct DirectResult {
    std::vector<Rec> records;
    bool error = false;
};

// Calls one read operation over the file until it answers NULL or ERR.
DirectResult read_direct(qiv_sub_read_fn fn, const std::string& content) {
    TempFile file(content);
    DirectResult result;
    stream_tag* st = qiv_stream_open(file.path().c_str(), nullptr, nullptr);
    // ASSERT_ macros need a function returning void, so the failure is recorded here and the early
    // return follows by hand.
    EXPECT_NE(st, nullptr);
    if (!st) return result;
    // The bound stops a reader that never reports its end from hanging the test; the surplus
    // records then fail the comparison.
    for (int guard = 0; guard < 100; ++guard) {
        // A zeroed record for each call leaves unused text slots null, which the free loop below
        // relies on.
        subtitle_tag work{};
        subtitle_tag* got = fn(st, &work, 0);
        // The error marker is tested before null and before the record is used, since it is a
        // distinct pointer value that refers to no cue.
        if (got == QIV_SUB_ERR) {
            result.error = true;
            break;
        }
        if (!got) break;
        EXPECT_EQ(got, &work);
        result.records.push_back(to_rec(work));
        // Each line is its own heap block owned by the caller. to_rec has already copied the
        // strings, and free accepts the null slots.
        for (int32_t i = 0; i < QIV_SUB_MAX_TEXT; ++i) std::free(work.text[i]);
    }
    qiv_stream_free(st);
    return result;
}

struct DirectCase {
    const char* name;
    qiv_sub_read_fn fn;
    // Passed to reset_reader_state before the reader runs; it matters only to the MPSub cases, and
    // the others pass 1.
    float mpsub_multiplier;
    std::string content;
    std::vector<Rec> expected;
    bool error;
};

// Writes a backslash followed by the letter n, JACOsub's own line break, not a newline. With 25
// breaks the cue has 26 lines, above the 20 that are kept.
std::string many_line_breaks(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "l" + std::to_string(i) + "\\n";
    return s + "tail";
}

// Real newlines here, for formats where each file line is one cue line.
std::string numbered_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "l" + std::to_string(i) + "\n";
    return s;
}

std::vector<std::string> numbered_line_list(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("l" + std::to_string(i));
    return v;
}

// Alignment 2 is what the D directive gives in the JACOsub case that uses this.
std::vector<Rec> twenty_lines() { return {{100, 200, numbered_line_list(20), 2}}; }

// MPSub numbers are relative: the second cue's 0.5 counts from the previous end, 350 + 50 = 400,
// then 1.25 gives 525. In JACOsub, "#SHIFT 1.15" at 30 units per second is 1.5 seconds, so @30
// becomes 100 + 150 = 250. MPL2 counts tenths, so [25] becomes 250. A lyrics offset is in
// milliseconds: 500 adds 50, the later 900 changes nothing, and a start pushed below zero is held
// at 0.
const std::vector<DirectCase>& direct_cases() {
    // Where a format gives no end time, the expected end is 0, or equal to the start for AQTitle;
    // filling it in belongs to the whole-file read, not to the reader.
    static const std::vector<DirectCase> cases = {
        {"mpsub_time",
         qiv_sub_read_mpsub,
         100.0f,
         "TITLE=x\nFORMAT=TIME\n\n1.5 2\n  Hello\nWorld\r\n\n0.5 1.25\nNext\n",
         {{150, 350, {"Hello", "World"}, 0}, {400, 525, {"Next"}, 0}},
         false},
        {"mpsub_frames",
         qiv_sub_read_mpsub,
         1.0f,
         "FORMAT=25\n\n10 25\nA\n\n5 10\nB\n",
         {{10, 35, {"A"}, 0}, {40, 50, {"B"}, 0}},
         false},
        // A cue of more than 20 lines keeps 20 and the file reads on.
        {"mpsub_twenty_line_cap",
         qiv_sub_read_mpsub,
         1.0f,
         "FORMAT=25\n\n100 100\n" + numbered_lines(22) + "\n1 1\nnext\n",
         {{100, 200, numbered_line_list(20), 0}, {201, 202, {"next"}, 0}},
         false},
        {"mpsub_empty_first_line_ends", qiv_sub_read_mpsub, 1.0f, "FORMAT=25\n\n10 25\n\nA\n", {}, false},
        {"aqt",
         qiv_sub_read_aqt,
         1.0f,
         "-->> 100\nFirst|cut\nsecond|third\n-->> 200\n\n\n-->> 300\nLast\n",
         {{100, 100, {"First", "second", "third"}, 0}, {300, 300, {"Last"}, 0}},
         false},
        {"subviewer2",
         qiv_sub_read_subviewer2,
         1.0f,
         "[INFORMATION]\n[TITLE]x\n{T 00:00:01:500\nHello\r\nWorld\n}\n{T 01:01:02:00\nSecond\n\nignored\n",
         {{150, 0, {"Hello", "World"}, 0}, {366200, 0, {"Second"}, 0}},
         false},
        {"subrip09",
         qiv_sub_read_subrip09,
         1.0f,
         "[00:00:01]\nHello|World\n[00:00:05]\n\n[01:00:09]\nLast\n",
         {{100, 0, {"Hello", "World"}, 0}, {360900, 0, {"Last"}, 0}},
         false},
        {"jacosub_resolution_comments_escapes",
         qiv_sub_read_jacosub,
         1.0f,
         "# a comment\n#T100\n"
         "0:00:01.50 0:00:03.00 D Hello {a comment} there~now\\nnext\\\\ line  \\{x\n",
         {{150, 300, {"Hello there now", "next\\ line {x"}, 2}},
         false},
        {"jacosub_shift_units_alignment",
         qiv_sub_read_jacosub,
         1.0f,
         "#TIMERES 30\n#SHIFT 1.15\n@30 @60 JL left  \t text\n@90 @120 RDB skipped\n"
         "@90 @150 jr \\Cxred\\b bold\\\\ok\\u\n",
         {{250, 350, {"left text"}, 1}, {450, 650, {"red bold\\ok"}, 3}},
         false},
        {"jacosub_negative_shift_and_join",
         qiv_sub_read_jacosub,
         1.0f,
         "#T100\n#S -0:01.00\n0:00:03.00 0:00:04.00 D first part\\\n   second part  \n"
         "0:00:05.00 0:00:06.00 \"no directive\n",
         {{200, 300, {"first partsecond part"}, 2}, {400, 500, {"\"no directive"}, 0}},
         false},
        {"jacosub_twenty_line_cap", qiv_sub_read_jacosub, 1.0f,
         "#T100\n0:00:01.00 0:00:02.00 D " + many_line_breaks(25) + "\n", twenty_lines(), false},
        {"jacosub_directive_without_text", qiv_sub_read_jacosub, 1.0f, "0:00:01.00 0:00:02.00 Dialog\n", {}, true},
        {"mpl2",
         qiv_sub_read_mpl2,
         1.0f,
         "junk\n[10][25]Hello|World\n[30][45]/Italic\n",
         {{100, 250, {"Hello", "World"}, 0}, {300, 450, {"/Italic"}, 0}},
         false},
        {"transcript",
         qiv_sub_read_transcript,
         1.0f,
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript><text start=\"1.5\" dur=\"2.25\">Hello "
         "there</text><text start=\"4\" dur=\"1\">Two\nlines</text></transcript>\n",
         {{150, 375, {"Hello there"}, 0}, {400, 500, {"Two", "lines"}, 0}},
         false},
        {"transcript_unclosed_text_dropped",
         qiv_sub_read_transcript,
         1.0f,
         "<transcript><text start=\"1\" dur=\"1\">Hi",
         {},
         false},
        {"lyrics_tags_offset",
         qiv_sub_read_lyrics,
         1.0f,
         "[ti:Song]\n[offset:500]\n[00:01.00][00:05.00]Hello\n[offset:900]\n[00:10.50]Bye\n[00:12.00]|x\n",
         {{150, 0, {"Hello"}, 0}, {550, 0, {"Hello"}, 0}, {1100, 0, {"Bye"}, 0}, {1250, 0, {}, 0}},
         false},
        {"lyrics_negative_offset",
         qiv_sub_read_lyrics,
         1.0f,
         "[offset:-2000]\n[00:01.00]Early\n[00:03.00]Late\n",
         {{0, 0, {"Early"}, 0}, {100, 0, {"Late"}, 0}},
         false},
        {"psb",
         qiv_sub_read_psb,
         1.0f,
         "{0:00:01}{0:00:03}Hello|World\n{1:02:03}{1:02:04}x\n",
         {{100, 300, {"Hello", "World"}, 0}, {372300, 372400, {"x"}, 0}},
         false},
    };
    return cases;
}

}  // namespace

// Runs every table entry from a fresh reader state, with the case name attached to any failure.
TEST(QivSubFormatsExt, ReadersAlone) {
    for (const auto& c : direct_cases()) {
        SCOPED_TRACE(c.name);
        reset_reader_state(c.mpsub_multiplier);
        DirectResult got = read_direct(c.fn, c.content);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.records, c.expected);
    }
}

// Follows qiv_sub_previous_end across two calls. Each block header sets it to its own start minus
// one: 99 after the block at 100, then 199 after the block at 200, even though that one has no
// text and the call returns null at end of file.
TEST(QivSubFormatsExt, AqtVoidBlockMarksEndOfBlockBefore) {
    reset_reader_state(1.0f);
    TempFile file("-->> 100\nFirst\n\n-->> 200\n\n\n");
    stream_tag* st = qiv_stream_open(file.path().c_str(), nullptr, nullptr);
    ASSERT_NE(st, nullptr);
    subtitle_tag work{};
    ASSERT_EQ(qiv_sub_read_aqt(st, &work, 0), &work);
    EXPECT_EQ(qiv_sub_previous_end, 99u);
    std::free(work.text[0]);
    // The blank line after "First" is kept as a second, empty text line, so there are two strings
    // to free.
    std::free(work.text[1]);
    // Cleared by hand because no list is built here; the 199 below must then come from the second
    // call.
    qiv_sub_previous_end = 0;  // taken by the list
    subtitle_tag next{};
    EXPECT_EQ(qiv_sub_read_aqt(st, &next, 0), nullptr);
    EXPECT_EQ(qiv_sub_previous_end, 199u);
    EXPECT_EQ(next.lines, 0);
    EXPECT_EQ(next.text[0], nullptr);
    qiv_stream_free(st);
    qiv_sub_previous_end = 0;
}

namespace {

struct FileCase {
    const char* name;
    std::string content;
    // Nonzero only for the frame-based cases, which also expect uses_time to be 0.
    float fps;
    int uses_time;
    std::vector<Rec> expected;
};

}  // namespace

// Here missing ends are completed: a cue ends one unit before the next start, as in 100 to 499
// before 500, or before a void block. The last cue gets six seconds, 500 to 1100 in hundredths or
// 300 to 450 in frames at 25 fps.
TEST(QivSubFormatsExt, ReadFile) {
    const std::vector<FileCase> cases = {
        // Two time tags before one text: two records, ends completed.
        {"lyrics_two_tags",
         "[ar:Someone]\n[00:01.00][00:05.00]Hello\n",
         0.0f,
         1,
         {{100, 499, {"Hello"}, 0}, {500, 1100, {"Hello"}, 0}}},
        // The void block at 200 ends the block at 100.
        {"aqt_void_block",
         "-->> 100\nFirst\nsecond\n-->> 200\n\n\n-->> 300\nLast\n\n",
         25.0f,
         0,
         {{100, 199, {"First", "second"}, 0}, {300, 450, {"Last", ""}, 0}}},
        {"subrip09_void_block",
         "[00:00:01]\nHello\n[00:00:05]\n\n[00:00:09]\nLast\n",
         0.0f,
         1,
         {{100, 499, {"Hello"}, 0}, {900, 1500, {"Last"}, 0}}},
        {"mpsub_time",
         "FORMAT=TIME\n\n1.5 2\nHello\n\n0.5 1.25\nNext\n",
         0.0f,
         1,
         {{150, 350, {"Hello"}, 0}, {400, 525, {"Next"}, 0}}},
        {"mpsub_frames", "FORMAT=25\n\n10 25\nA\n\n5 10\nB\n", 25.0f, 0, {{10, 35, {"A"}, 0}, {40, 50, {"B"}, 0}}},
        {"subviewer2",
         "{T 00:00:01:00\nOne\n}\n{T 00:00:05:00\nTwo\n}\n",
         0.0f,
         1,
         {{100, 499, {"One"}, 0}, {500, 1100, {"Two"}, 0}}},
        {"jacosub",
         "#T100\n0:00:01.00 0:00:02.00 D One\n0:00:03.00 0:00:04.00 JR Two\n",
         0.0f,
         1,
         {{100, 200, {"One"}, 2}, {300, 400, {"Two"}, 3}}},
        {"mpl2",
         "[10][20]One\n[30][40]Two|Lines\n",
         0.0f,
         1,
         {{100, 200, {"One"}, 0}, {300, 400, {"Two", "Lines"}, 0}}},
        {"transcript",
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript><text start=\"0.5\" dur=\"1.5\">One</text>"
         "<text start=\"3\" dur=\"2\">Two</text></transcript>\n",
         0.0f,
         1,
         {{50, 200, {"One"}, 0}, {300, 500, {"Two"}, 0}}},
        {"psb",
         "{0:00:01}{0:00:02}One\n{0:00:03}{0:00:04}Two\n",
         0.0f,
         1,
         {{100, 200, {"One"}, 0}, {300, 400, {"Two"}, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The factor starts at 1 even for the MPSub time case, which still expects 150 from "1.5",
        // so the scaling has to be set during the file read itself.
        reset_reader_state(1.0f);
        TempFile file(c.content);
        subtitle_list_tag* list = qiv_sub_read_file(file.path().c_str(), c.fps);
        // Must be fatal, as the list is dereferenced right after.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->uses_time, c.uses_time);
        std::vector<Rec> got;
        for (int32_t i = 0; i < list->count; ++i) got.push_back(to_rec(list->subtitles[i]));
        EXPECT_EQ(got, c.expected);
        // Releases the list only after its cues were copied into got.
        qiv_sub_free(list);
    }
}
