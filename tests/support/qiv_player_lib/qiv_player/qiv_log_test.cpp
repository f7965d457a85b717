// The player library writes nothing to standard output or standard error:
// its messages, FFmpeg's and libass's go to the log, which is silent by
// default and whose sink a test can take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/log.h"
#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_sub/qiv_ass.h"
#include "qiv_sub/qiv_sub_manager.h"
#include "support/qiv_player_lib/qiv_test_media.h"

namespace {

// The strings are copies of what the sink was handed, so a line stays valid after the logging call
// has returned.
struct Line {
    int32_t level;
    std::string module;
    std::string text;
};

// Takes the log's lines while it lives, at the given level; puts the log back
// (silent, to standard error) at the end.
class LogCapture {
  public:
    // The sink keeps a bare pointer to this object, so the object must stay at its address until
    // the destructor takes the sink off.
    explicit LogCapture(int32_t level) {
        log_set_level(level);
        log_set_sink(take, this);
    }
    ~LogCapture() {
        log_set_sink(nullptr, nullptr);
        log_set_level(LOG_LEVEL_OFF);
    }
    // Hands out a copy made under the lock, so a test can walk the lines while another thread is
    // still logging.
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }
    // The module must match in full, the text just has to contain the part. The search runs on a
    // copy, so the lock is not held meanwhile.
    bool has(const std::string& module, const std::string& part) {
        for (const Line& line : lines())
            if (line.module == module && line.text.find(part) != std::string::npos) return true;
        return false;
    }

  private:
    // Static because the log takes a plain function; the user pointer carries the object that was
    // given to log_set_sink.
    static void take(int32_t level, const char* module, const char* message, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> l(self->m_);
        self->lines_.push_back(Line{level, module, message});
    }
    std::mutex m_;
    std::vector<Line> lines_;
};

// Whatever the process writes to file descriptors 1 and 2 while it lives.
class OutputCapture {
  public:
    OutputCapture() {
        // Text still buffered from before belongs to the old output. Without these flushes it
        // would land in the file and be counted as captured.
        std::fflush(stdout);
        std::fflush(stderr);
        // mkstemp writes the final name over the X's, so this has to be a writable array, and the
        // path is copied after the call.
        char name[] = "/tmp/qiv_log_test_XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        // Copies of the old descriptors, the way back to the real output in finish().
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        // Both descriptors now refer to the same open file and share one write position, so output
        // and error text follow each other instead of overwriting.
        dup2(fd_, 1);
        dup2(fd_, 2);
    }
    // Stops capturing; what was written.
    std::string finish() {
        // An fd_ of -1 marks a capture that has ended. The destructor's call after an explicit
        // finish() therefore just returns the stored text.
        if (fd_ < 0) return text_;
        // Flushed while 1 and 2 still lead to the file; later, the buffered text would go to the
        // console and be missed.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        close(fd_);
        fd_ = -1;
        // Read back by name, so this has to come before the unlink.
        const std::vector<uint8_t> bytes = qiv_test::read_file(path_);
        text_.assign(bytes.begin(), bytes.end());
        unlink(path_.c_str());
        return text_;
    }
    // Gives the process its output back even when a failed ASSERT leaves the test early.
    ~OutputCapture() { finish(); }

  private:
    int fd_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string path_;
    std::string text_;
};

TEST(QivLog, FfmpegIsQuietByDefaultAndFollowsTheLogLevelSetAtInit) {
    const struct {
        int32_t ours;
        int ffmpeg;
    } cases[] = {{LOG_LEVEL_OFF, AV_LOG_QUIET},
                 {LOG_LEVEL_ERROR, AV_LOG_ERROR},
                 {LOG_LEVEL_WARN, AV_LOG_WARNING},
                 {LOG_LEVEL_INFO, AV_LOG_INFO},
                 {LOG_LEVEL_DEBUG, AV_LOG_DEBUG}};
    for (const auto& c : cases) {
        log_set_level(c.ours);
        // FFmpeg has a level of its own. This call carries the log's level over to it, so it
        // follows each log_set_level.
        qiv_dec_log_setup();
        EXPECT_EQ(av_log_get_level(), c.ffmpeg) << c.ours;
    }
    log_set_level(LOG_LEVEL_OFF);
    qiv_dec_log_setup();
}

TEST(QivLog, FfmpegMessagesReachTheLogAndNotStandardError) {
    // Built before the setup call because its constructor sets the level that the setup hands to
    // FFmpeg.
    LogCapture log(LOG_LEVEL_WARN);
    qiv_dec_log_setup();
    OutputCapture out;
    av_log(nullptr, AV_LOG_ERROR, "broken %s\n", "packet");
    av_log(nullptr, AV_LOG_INFO, "below the level\n");
    // The capture ends before the first EXPECT, so that a failure report reaches the real console
    // and not the file.
    const std::string written = out.finish();
    // LogCapture's destructor resets the log's level but not FFmpeg's, so both are silenced here
    // for the tests that follow.
    log_set_level(LOG_LEVEL_OFF);
    qiv_dec_log_setup();
    EXPECT_EQ(written, "");
    const std::vector<Line> lines = log.lines();
    // Of the two messages, the info one lies below the warning level and is dropped; the other
    // arrives without its line end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(lines[0].module, "ffmpeg");
    EXPECT_EQ(lines[0].text, "broken packet");
}

// The sink takes a va_list, which only a variadic function can build, so this stands in for libass
// as the caller.
void ass_message(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qiv_ass_message_sink(level, format, args, nullptr);
    va_end(args);
}

TEST(QivLog, LibassMessagesAreFormattedIntoTheLog) {
    LogCapture log(LOG_LEVEL_DEBUG);
    const std::string big(100000, 'm');
    ass_message(1, "[ass] %s: %d %.3f %s\n", "font", 42, 1.5, big.c_str());
    ass_message(2, "%s", "");  // empty: nothing is logged
    ass_message(6, nullptr);
    ass_message(7, "glyph %d", 7);
    const std::vector<Line> lines = log.lines();
    // Four messages went in. The empty one and the null format leave no line, so index 1 is the
    // glyph message.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].module, "ass");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    // rfind with position 0 tests for a prefix: %d gives 42 and %.3f turns 1.5 into 1.500.
    EXPECT_EQ(lines[0].text.rfind("[ass] font: 42 1.500 mmm", 0), 0u);
    EXPECT_EQ(lines[0].text.size(), 1023u);  // cut to the log's line room
    EXPECT_EQ(lines[1].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(lines[1].text, "glyph 7");
    const struct {
        int ass;
        int32_t ours;
    } levels[] = {{0, LOG_LEVEL_ERROR}, {1, LOG_LEVEL_ERROR}, {2, LOG_LEVEL_WARN},  {3, LOG_LEVEL_WARN},
                  {4, LOG_LEVEL_INFO},  {5, LOG_LEVEL_INFO},  {6, LOG_LEVEL_DEBUG}, {7, LOG_LEVEL_DEBUG}};
    for (const auto& l : levels) EXPECT_EQ(qiv_ass_log_level(l.ass), l.ours) << l.ass;
}

TEST(QivLog, OpeningMediaAndReadingSubtitlesWriteNothingToTheConsole) {
    qiv_test::TempDir dir;
    // The clip is made before the capture starts, so whatever its making prints is not held
    // against the library.
    const std::string media =
        qiv_test::make_media(dir.path(), "clip.mp4",
                             "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 -t 1 "
                             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(media.empty());
    const std::string srt = dir.path() + "/clip.srt";
    qiv_test::write_file(srt, "1\n00:00:01,000 --> 00:00:02,000\nhello\n");

    LogCapture log(LOG_LEVEL_DEBUG);
    qiv_dec_log_setup();
    OutputCapture out;
    void* dec = qiv_sw_create(0, media.c_str(), nullptr);
    // Results are kept in variables and checked after finish(). A decoder that could not be
    // created counts as not opened, 0.
    const int32_t opened = dec ? qiv_sw_open_input(dec, 0, 0) : 0;
    if (dec) qiv_sw_destroy(dec);
    char dest[QIV_SUB_PATH_SIZE] = {};
    // The recoded file's path comes back in dest, which the reader then opens. Success is 0 here,
    // but 1 for the open above.
    const int32_t recoded = qiv_sub_recode_file(srt.c_str(), dest);
    subtitle_list_tag* list = qiv_sub_read_file(dest, 25.0f);
    if (list) {
        qiv_sub_find(list, 150);
        qiv_sub_free(list);
    }
    const std::string written = out.finish();
    log_set_level(LOG_LEVEL_OFF);
    qiv_dec_log_setup();

    EXPECT_EQ(opened, 1);
    EXPECT_EQ(recoded, 0);
    // The list has been freed by now; the pointer may be compared with null but not followed.
    EXPECT_NE(list, nullptr);
    EXPECT_EQ(written, "") << "the library wrote to the console";
    EXPECT_TRUE(log.has("qiv_dec", "opened")) << "the open is logged at debug level";
    EXPECT_TRUE(log.has("qiv_sub", "clip.srt")) << "the detected character set is logged";
}

}  // namespace
