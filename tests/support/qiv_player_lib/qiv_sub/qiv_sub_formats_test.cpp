// Format readers MicroDVD, SubRip, SubViewer (SRT), SAMI, VPlayer, RealText,
// SSA and PJS, read directly and through qiv_sub_read_file.
#include "qiv_sub/qiv_sub_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// An owned copy of the parts of a subtitle_tag that the tests compare. Times keep the unit the
// reader gives: frames for MicroDVD, hundredths of a second for the timed formats, so
// "00:00:01.50" is 150 and a PJS time of 100 tenths is 1000. The alignment defaults to 0, which
// lets table rows leave it out.
struct Record {
    uint32_t start;
    uint32_t end;
    std::vector<std::string> lines;
    uint8_t alignment = 0;
};

bool operator==(const Record& a, const Record& b) {
    return a.start == b.start && a.end == b.end && a.lines == b.lines && a.alignment == b.alignment;
}

// Found by gtest when a comparison fails, so a mismatch prints the times and lines instead of raw
// bytes. The alignment is cast to int because a uint8_t would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    os << "{" << r.start << ", " << r.end << ", [";
    for (const auto& l : r.lines) {
        os << "\"" << l << "\" ";
    }
    return os << "], align " << int(r.alignment) << "}";
}

// Copies every string, so the result stays valid after the caller frees the lines of the tag. A
// null line becomes "<null>": building a std::string from a null pointer is undefined, and the
// marker shows up in the failure text.
Record ToRecord(const subtitle_tag& sub) {
    Record r{sub.start, sub.end, {}, sub.alignment};
    for (int32_t i = 0; i < sub.lines; i++) {
        r.lines.emplace_back(sub.text[i] != nullptr ? sub.text[i] : "<null>");
    }
    return r;
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qiv_sub_formats_XXXXXX";
        char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        path_ = dir != nullptr ? dir : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        // Binary mode keeps the "\r\n" and "\n" endings of the test data exactly as written. An
        // existing file of the same name is truncated, which the table test relies on when it
        // reuses "case.txt". The stream is flushed and closed by its destructor on return.
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }

  private:
    std::string path_;
};

struct ReadResult {
    std::vector<Record> records;
    bool error = false;
};

// Runs one reader over a file as the framework does: a zeroed work record
// per call until NULL or ERR.
ReadResult ReadDirect(qiv_sub_read_fn read, const std::string& path) {
    ReadResult result;
    stream_tag* st = qiv_stream_open(path.c_str(), nullptr, nullptr);
    // EXPECT instead of ASSERT, because the ASSERT macros return without a value and this function
    // returns a result. The explicit check below then leaves early with no records and no error.
    EXPECT_NE(st, nullptr);
    if (st == nullptr) {
        return result;
    }
    // The guard bounds a reader that never reports the end, so a faulty one gives a wrong record
    // list after 1000 rounds instead of hanging the test.
    for (int guard = 0; guard < 1000; guard++) {
        subtitle_tag work;
        std::memset(&work, 0, sizeof(work));
        subtitle_tag* sub = read(st, &work, 0);
        // The error marker is compared first, since it also differs from nullptr and would be
        // dereferenced by the next branch. Records read before the error stay in the result: the
        // PJS case with a missing quote expects its first cue and error set.
        if (sub == QIV_SUB_ERR) {
            result.error = true;
        } else if (sub != nullptr) {
            result.records.push_back(ToRecord(*sub));
        }
        // Runs for NULL and ERR too, so lines stored before a reader gave up are released as well.
        // Slots never filled are null from the memset, and free does nothing with those.
        for (char* line : work.text) {
            std::free(line);
        }
        if (sub == nullptr || sub == QIV_SUB_ERR) {
            break;
        }
    }
    qiv_stream_free(st);
    return result;
}

// One row of the table: the whole file content, the records expected up to its end, and whether
// reading stops with ERR instead of NULL.
struct ReaderCase {
    const char* name;
    qiv_sub_read_fn read;
    const char* content;
    std::vector<Record> expected;
    bool error;
};

// The rows also fix how missing ends are filled. SAMI ends a cue one hundredth before the next
// Start, so Start=2500 gives 250 - 1 = 249. Its last cue gets the slack time added: 300 + 20000 =
// 20300, or 30 + 500 = 530 when the file states a Slacktime of 5000 ms. RealText adds 200 to the
// start, 6200 to 6400, while MicroDVD and VPlayer leave the end 0.
const std::vector<ReaderCase>& ReaderCases() {
    // Built once, on the first call. The SAMI rows expect the number of an "{\\a...}" override
    // translated to the keypad layout: 6 (top centre) becomes 8, 10 (middle centre) becomes 5, and
    // 1 stays 1 even when the block is never closed.
    static const std::vector<ReaderCase> cases = {
        {"microdvd: both forms, style codes kept, other lines skipped",
         qiv_sub_read_microdvd,
         "{10}{20}Hello|{y:i}World\r\n"
         "not a subtitle\n"
         "{30}{}Next\n",
         {{10, 20, {"Hello", "{y:i}World"}}, {30, 0, {"Next"}}},
         false},
        {"subrip: pieces at | and [br]",
         qiv_sub_read_subrip,
         "[INFORMATION]\n"
         "00:00:01.50,00:00:03.00\n"
         "One|Two[br]Three\r\n"
         "\n"
         "00:01:00.00,00:01:02.25\n"
         "Last\n"
         "00:02:00.00,00:02:01.00\n",
         {{150, 300, {"One", "Two", "Three"}}, {6000, 6225, {"Last"}}},
         false},
        {"subviewer: empty line inside a cue keeps the text after it",
         qiv_sub_read_subviewer,
         "1\r\n"
         "00:00:01,000 --> 00:00:02,500\r\n"
         "<i>Hello</i> you\r\n"
         "world\r\n"
         "\r\n"
         "more text\r\n"
         "\r\n"
         "2\r\n"
         "00:00:03,000 --> 00:00:04,000\r\n"
         "Second\r\n"
         "\r\n"
         "3\r\n"
         "00:00:05.000 --> 00:00:06:000\r\n"
         "Third\r\n"
         "\r\n",
         {{100, 250, {"Hello you", "world", "more text"}}, {300, 400, {"Second"}}, {500, 600, {"Third"}}},
         false},
        {"subviewer: blank line ends a cue, cues without text skipped, no cue numbers",
         qiv_sub_read_subviewer,
         "00:00:01,000 --> 00:00:02,000\n"
         "A\n"
         " \t \n"
         "stray\n"
         "00:00:03,000 --> 00:00:04,000\n"
         "   \n"
         "00:00:05,000 --> 00:00:06,000\n"
         "B\n"
         "\n"
         "00:00:07,000 --> 00:00:08,000\n"
         "C\n",
         {{100, 200, {"A"}}, {500, 600, {"B"}}, {700, 800, {"C"}}},
         false},
        {"sami: <br>, &nbsp;, tags, Start= ends, alignment, last record",
         qiv_sub_read_sami,
         "<SAMI>\n"
         "<HEAD><STYLE>P {margin:0}</STYLE></HEAD>\n"
         "<BODY>\n"
         "<SYNC Start=1000><P Class=ENCC>Hello&nbsp;there<br>second \t line\n"
         "<SYNC Start=2500><P Class=ENCC>&nbsp;\n"
         "<SYNC Start=3000><P Class=ENCC>{\\a6}Top <b>bold</b>\n"
         "text\n"
         "</BODY></SAMI>\n",
         {{100, 249, {"Hello there", "second line"}}, {300, 20300, {"Top boldtext"}, 8}},
         false},
        {"sami: slack time and several records on one line",
         qiv_sub_read_sami,
         "<SAMI><!-- Slacktime: 5000 -->\n"
         "<SYNC Start=100><P>One<SYNC Start=200><P>Two<SYNC Start=300><P>{\\a10}Three</SAMI>\n",
         {{10, 19, {"One"}}, {20, 29, {"Two"}}, {30, 530, {"Three"}, 5}},
         false},
        {"sami: file cut off inside a brace block",
         qiv_sub_read_sami,
         "<SAMI><SYNC Start=1000><P>Text{\\a1 never closed\n",
         {{100, 20100, {"Text"}, 1}},
         false},
        {"vplayer: start 0 and '|' lines skipped, end left 0",
         qiv_sub_read_vplayer,
         "0:00:00:zero\n"
         "0:00:05:Hello|World\n"
         "0:01:10 Spaced\n"
         "0:00:12:|skipped\n",
         {{500, 0, {"Hello", "World"}}, {7000, 0, {"Spaced"}}},
         false},
        {"rt: time patterns, milliseconds, missing end",
         qiv_sub_read_rt,
         "<window height=\"100\" width=\"300\">\n"
         "<time begin=\"0:00:01.500\" end=\"0:00:03.0\"/><clear/>First|line\n"
         "<Time Begin=\"12.250\" End=\"14.000\" /><clear/>Second\n"
         "<time begin=\"1:02\"/><clear/>Third\n"
         "<time begin=\"1:05\"/><clear/>\n"
         "</window>\n",
         {{150, 300, {"First", "line"}}, {1225, 1400, {"Second"}}, {6200, 6400, {"Third"}}},
         false},
        {"ssa: text after the right comma, \\N and \\n split",
         qiv_sub_read_ssa,
         "[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\i1}Hello,world\\Nsecond\\nthird\r\n"
         "Dialogue: Marked=0,0:01:00.00,0:01:01.00,Default,NTP,0000,0000,0000,!Effect,Text, with comma\n"
         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\pos(10,20)}Placed\n"
         "Dialogue: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,Hi,there\n"
         "Dialogue: 0,0:00:05.00,0:00:06.00\n"
         "Comment: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,not shown\n",
         {{100, 250, {"{\\i1}Hello,world", "second", "third"}},
          {6000, 6100, {"Text, with comma"}},
          {300, 400, {"{\\pos(10,20)}Placed"}},
          {400, 500, {"Hi,there"}}},
         false},
        {"pjs: times in tenths, empty line ends the file",
         qiv_sub_read_pjs,
         "  100,200,\"Hello, you\"\n"
         "300,350,\"World\r\n"
         "\n"
         "garbage after the end\n",
         {{1000, 2000, {"Hello, you"}}, {3000, 3500, {"World"}}},
         false},
        {"pjs: text without a quote rejects the file",
         qiv_sub_read_pjs,
         "100,200,\"Hello\"\n"
         "300,350,World\n",
         {{1000, 2000, {"Hello"}}},
         true},
        {"pjs: line without times rejects the file", qiv_sub_read_pjs, "hello\n", {}, true},
    };
    return cases;
}

TEST(QivSubFormats, ReadersOverTable) {
    TempDir dir;
    for (const ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        // The SAMI settings are global, so they are put back before each row. Without that, the
        // Slacktime of one file could reach the next one, whose expected end of 20100 is 100 plus
        // the 20000 set here.
        qiv_sub_sami_reset();
        qiv_sub_sami_slacktime = 20000;
        const ReadResult got = ReadDirect(c.read, dir.Write("case.txt", c.content));
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.records, c.expected);
    }
}

TEST(QivSubFormats, LongLinesStayInsideTheRecord) {
    // 30 "\N" pieces: at most 20 lines; a 999-byte line cut by the line reader.
    std::string ssa = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,";
    // The first piece is "l0", two characters, which is the first_len of the SSA row below. Thirty
    // pieces are ten more than a record holds.
    for (int i = 0; i < 30; i++) {
        ssa += "l" + std::to_string(i) + "\\N";
    }
    std::string srt = "00:00:01,000 --> 00:00:02,000\n";
    // Each line is longer than the line reader's 999 characters, and 25 of them are more than the
    // record's 20 slots, so both limits are reached in one file.
    for (int i = 0; i < 25; i++) {
        srt += std::string(1500, 'x') + "\n";
    }
    std::string sami = "<SAMI><SYNC Start=10><P>";
    for (int i = 0; i < 25; i++) {
        sami += "a<br>";
    }
    sami += "</SAMI>\n";
    const struct {
        qiv_sub_read_fn read;
        std::string content;
        size_t first_len;
    } cases[] = {
        {qiv_sub_read_ssa, ssa + "\n", 2},
        {qiv_sub_read_subviewer, srt, 999},
        {qiv_sub_read_sami, sami, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The slack time is not set here because the ends of the records are not compared.
        qiv_sub_sami_reset();
        const ReadResult got = ReadDirect(c.read, dir.Write("long.txt", c.content));
        // ASSERT, because the next two checks index record 0. One record also means that the text
        // beyond the limit did not turn into further cues.
        ASSERT_EQ(got.records.size(), 1u);
        EXPECT_EQ(got.records[0].lines.size(), size_t(QIV_SUB_MAX_TEXT));
        EXPECT_EQ(got.records[0].lines[0].size(), c.first_len);
    }
}

TEST(QivSubFormats, PostProcessingRemovesSsaOverrides) {
    // Only a block opening with "{\\" counts as an override. A closing brace without an opening
    // one removes everything up to it, as in "20)}Tail of a block", and an override that is never
    // closed loses just its brace. Braces around ordinary text stay.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{\\i1}Hello{\\i0} there", "Hello there"},
        {"{not an override}x", "{not an override}x"},
        {"20)}Tail of a block", "Tail of a block"},
        {"{\\b1unclosed", "\\b1unclosed"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        subtitle_tag sub;
        std::memset(&sub, 0, sizeof(sub));
        // The text must come from malloc, as the function may edit it in place and the slot is
        // released with free afterwards. The checks read the slot again instead of keeping the old
        // pointer.
        sub.text[0] = strdup(c.in);
        sub.lines = 1;
        qiv_sub_pp_ssa(&sub);
        EXPECT_STREQ(sub.text[0], c.out) << c.in;
        std::free(sub.text[0]);
    }
}

TEST(QivSubFormats, TableNamesAndPostProcessing) {
    // The position in this list is the format number, so inserting or reordering formats fails
    // here. If QIV_SUB_FORMATS grows without a new name, the extra slots are null and the string
    // comparison fails.
    const char* names[QIV_SUB_FORMATS] = {
        "microdvd", "subrip",        "subviewer",  "sami",    "vplayer", "rt",         "ssa",    "pjs", "mpsub",
        "aqt",      "subviewer 2.0", "subrip 0.9", "jacosub", "mpl2",    "transcript", "lyrics", "psb"};
    for (int i = 0; i < QIV_SUB_FORMATS; i++) {
        EXPECT_STREQ(qiv_sub_readers[i].name, names[i]);
        EXPECT_NE(qiv_sub_readers[i].read, nullptr);
        EXPECT_EQ(qiv_sub_readers[i].post, i == QIV_SUB_SSA ? qiv_sub_pp_ssa : nullptr) << i;
    }
    // Ties two of the named constants to their readers, which the loop over plain indexes does not
    // do.
    EXPECT_EQ(qiv_sub_readers[QIV_SUB_SUBVIEWER].read, qiv_sub_read_subviewer);
    EXPECT_EQ(qiv_sub_readers[QIV_SUB_PJS].read, qiv_sub_read_pjs);
}

// ------------------------------------------------- through the framework --

std::vector<Record> Records(const subtitle_list_tag* list) {
    std::vector<Record> out;
    // The null test is part of the loop condition, so a missing list gives an empty vector instead
    // of a crash.
    for (int32_t i = 0; list != nullptr && i < list->count; i++) {
        out.push_back(ToRecord(list->subtitles[i]));
    }
    return out;
}

TEST(QivSubFormats, SrtFileThroughReader) {
    TempDir dir;
    const std::string path = dir.Write("movie.srt",
                                       "1\n00:00:01,000 --> 00:00:02,000\nOne\n\nstill one\n\n"
                                       "2\n00:00:03,000 --> 00:00:04,000\nTwo\n");
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->uses_time, 1);
    // The empty line inside the first cue does not end it, because the line after it is neither a
    // cue number nor a time line. The list belongs to the caller and goes back through
    // qiv_sub_free.
    EXPECT_EQ(Records(list), (std::vector<Record>{{100, 200, {"One", "still one"}}, {300, 400, {"Two"}}}));
    qiv_sub_free(list);
}

TEST(QivSubFormats, MicroDvdWithoutFrameRateEndsAtStart) {
    TempDir dir;
    const std::string path = dir.Write("movie.sub", "{100}{}Hello\n{200}{250}{c:$0000ff}Red\n");
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->uses_time, 0);
    // The reader alone reports an end of 0 for "{100}{}", as the table shows. Here it comes out as
    // 100, equal to its start, since no frame rate is known. The colour code stays in the text
    // because MicroDVD has no post-processing.
    EXPECT_EQ(Records(list), (std::vector<Record>{{100, 100, {"Hello"}}, {200, 250, {"{c:$0000ff}Red"}}}));
    qiv_sub_free(list);
}

TEST(QivSubFormats, SsaFileIsPostProcessed) {
    TempDir dir;
    const std::string path = dir.Write("movie.ass",
                                       "[Events]\n"
                                       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}Top\\N{\\i1}two\n");
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 0);
    ASSERT_NE(list, nullptr);
    // The split at "\\N" and the removal of overrides both apply: "{\\i1}two" is a line of its own
    // and still loses its block. The alignment expected is 0, so "{\\an8}" leaves no trace in the
    // record.
    EXPECT_EQ(Records(list), (std::vector<Record>{{100, 200, {"Top", "two"}}}));
    qiv_sub_free(list);
}

TEST(QivSubFormats, SamiFileThroughReader) {
    TempDir dir;
    const std::string path = dir.Write("movie.smi",
                                       "<SAMI>\n<BODY>\n<SYNC Start=1000><P>Hi<br>there\n"
                                       "<SYNC Start=2000><P>&nbsp;\n</BODY></SAMI>\n");
    qiv_sub_sami_reset();
    qiv_sub_sami_slacktime = 20000;
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 0);
    ASSERT_NE(list, nullptr);
    // Only the first cue is compared, so a lower bound is enough; it keeps the index below valid.
    // Its end is 2000 / 10 - 1 = 199.
    ASSERT_GE(list->count, 1);
    EXPECT_EQ(Records(list)[0], (Record{100, 199, {"Hi", "there"}}));
    qiv_sub_free(list);
}

TEST(QivSubFormats, SrtCueWithUnconvertibleLineIsDropped) {
    TempDir dir;
    const std::string path = dir.Write("movie.srt",
                                       "1\n00:00:01,000 --> 00:00:02,000\nGood\n\n"
                                       "2\n00:00:03,000 --> 00:00:04,000\nfirst\nBad \xff\xfe line\n\n"
                                       "3\n00:00:05,000 --> 00:00:06,000\nThree\n");
    subtitle_list_tag* list = qiv_sub_read_file(path.c_str(), 0);
    ASSERT_NE(list, nullptr);
    // The bytes FF FE are not valid UTF-8. One bad line removes its whole cue, including the good
    // line "first", and the counter goes up by cues, not lines. The cues around it are kept.
    EXPECT_EQ(list->dropped, 1);
    EXPECT_EQ(Records(list), (std::vector<Record>{{100, 200, {"Good"}}, {500, 600, {"Three"}}}));
    qiv_sub_free(list);
}

TEST(QivSubFormats, PjsWithoutQuoteRejectsTheFile) {
    TempDir dir;
    const std::string path = dir.Write("movie.pjs", "100,200,\"Good\"\n300,400,Bad\n");
    // Through the framework an error discards everything, even the good first cue, whereas the
    // direct reader test still sees that cue.
    EXPECT_EQ(qiv_sub_read_file(path.c_str(), 0), nullptr);
}

}  // namespace
