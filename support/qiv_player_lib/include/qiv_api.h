// The player library's public interface, as the application's player bridge
// sees it: library start and stop, instance creation, library-wide switches,
// the commands that drive an instance (they only post to the instance's main
// queue), the registration of the callback tables, the getters, the subtitle
// entry points, and the media-information worker with its thumbnails.
//
// Self-contained: handles, records, callbacks and constants are all here;
// nothing of FFmpeg or of the library's own headers is needed to use it.
// Entry points answer an int32_t status: QIV_OK, or the codes below.
#pragma once

#include <cstdint>

// ------------------------------------------------------------ status codes --
constexpr int32_t QIV_OK = 0;
constexpr int32_t QIV_ERR_BAD = 1;            // bad handle, argument or no memory
constexpr int32_t QIV_ERR_RENDER_SLOT = 516;  // render slot above 29
constexpr int32_t QIV_ERR_NOT_READY = 517;    // no decoder yet, or NULL output
// Result codes carried by events and the status callback.
constexpr int32_t QIV_CODE_STREAM_FAILED = 260;
constexpr int32_t QIV_CODE_OPEN_FAILED = 518;
constexpr int32_t QIV_CODE_LOW_RATE = 520;  // playback-quality codes computed at close
constexpr int32_t QIV_CODE_VERY_LOW_RATE = 521;

// ------------------------------------------------------------------ states --
constexpr int32_t QIV_STATE_OPENED = 3;
constexpr int32_t QIV_STATE_PLAYING = 4;
constexpr int32_t QIV_STATE_PAUSED = 5;
constexpr int32_t QIV_STATE_OPENING = 11;
constexpr int32_t QIV_STATE_BUFFERING = 12;
constexpr int32_t QIV_STATE_STOPPED = 13;
constexpr int32_t QIV_STATE_CLOSING = 14;
constexpr int32_t QIV_STATE_SEEKING = 15;
constexpr int32_t QIV_STATE_CLOSED = 16;

// ---------------------------------------------------------- callback slots --
constexpr int32_t QIV_EVENT_SLOTS = 13;
constexpr int32_t QIV_RENDER_SLOTS = 30;
constexpr int32_t QIV_SUBTITLE_SLOTS = 3;

// Event slots, called as callback(user data, handle, code).
constexpr int32_t QIV_EVT_OPEN = 2;  // 0, or QIV_CODE_OPEN_FAILED
constexpr int32_t QIV_EVT_CLOSE = 3;
constexpr int32_t QIV_EVT_PLAY = 4;
constexpr int32_t QIV_EVT_PAUSE = 5;
constexpr int32_t QIV_EVT_SEEK = 6;
constexpr int32_t QIV_EVT_STOP = 7;
constexpr int32_t QIV_EVT_BEFORE_CLOSE = 9;
constexpr int32_t QIV_EVT_EOF = 10;

// Render slots, called as callback(user data, record, volume).
constexpr int32_t QIV_RDR_VIDEO_FRAME = 4;   // qiv_video_frame
constexpr int32_t QIV_RDR_VIDEO_EFFECT = 6;  // tagPlayEffect
constexpr int32_t QIV_RDR_AUDIO_OPEN = 12;   // int32_t preset to 1; the callee sets 0 for failure
constexpr int32_t QIV_RDR_AUDIO_CLOSE = 13;  // qiv_audio_request, as are the slots up to 21
constexpr int32_t QIV_RDR_AUDIO_WRITE = 14;  // data, length, time; fills write_result
constexpr int32_t QIV_RDR_AUDIO_FLUSH = 15;
constexpr int32_t QIV_RDR_AUDIO_RESUME = 16;
constexpr int32_t QIV_RDR_AUDIO_PAUSE = 17;
constexpr int32_t QIV_RDR_AUDIO_GET_CLOCK = 18;   // answers in time (-1 keeps the previous clock)
constexpr int32_t QIV_RDR_AUDIO_GET_QUEUED = 19;  // fills queued
constexpr int32_t QIV_RDR_AUDIO_IS_FULL = 20;     // fills full
constexpr int32_t QIV_RDR_AUDIO_SET_VOLUME = 21;  // volume (also the third argument)
constexpr int32_t QIV_RDR_NOTIFY = 22;            // subtitle notice, and the close record at close

// Subtitle slots, called as callback(user data, handle, result).
constexpr int32_t QIV_SUB_EVT_FOUND = 0;  // result: subtitle_match_context_tag
constexpr int32_t QIV_SUB_EVT_LOAD_START = 1;
constexpr int32_t QIV_SUB_EVT_STOP = 2;

typedef void (*qiv_event_fn)(void* user, int32_t handle, int32_t code);
typedef void (*qiv_render_fn)(void* user, void* record, float volume);
typedef void (*qiv_subtitle_fn)(void* user, int32_t handle, void* result);

// ----------------------------------------------------------------- records --

// Record of QIV_RDR_VIDEO_FRAME: {data, length}; {0, 0} asks for a redraw.
struct qiv_video_frame {
    void* data;
    int32_t length;
};

// Request record shared by the audio render slots 13 to 21.
struct qiv_audio_request {
    void* data;
    int32_t length;
    int64_t time;          // microseconds; QIV_RDR_AUDIO_GET_CLOCK answers here (-1 keeps)
    int32_t queued;        // filled by QIV_RDR_AUDIO_GET_QUEUED
    int32_t write_result;  // filled by QIV_RDR_AUDIO_WRITE (nonzero = failed)
    int32_t full;          // filled by QIV_RDR_AUDIO_IS_FULL
    int32_t reserved[4];
    float volume;  // QIV_RDR_AUDIO_SET_VOLUME
};

// Picture and sound effect.
struct tagPlayEffect {
    float brightness;
    float contrast;
    float saturation;
    float volume;
};

// Plane layout answered by qiv_get_video_frame_info.
struct qiv_frame_layout {
    int32_t width;
    int32_t height;
    int32_t linesize[3];
};

// The open request of the stream layer (QIV_LOAD_PARAM_SIZE bytes), handed
// over whole by qiv_open_request.
struct tagLoadParam;
constexpr int32_t QIV_LOAD_PARAM_SIZE = 3352;
// Byte offsets of the fields the stream layer reads; the rest stays zero.
constexpr int32_t QIV_LOAD_OFF_URL = 4;            // QIV_URL_SIZE bytes, NUL-terminated
constexpr int32_t QIV_LOAD_OFF_TASK_ID = 2308;     // uint32 engine task id (0: none)
constexpr int32_t QIV_LOAD_OFF_COOKIE = 2324;      // QIV_URL_SIZE bytes, NUL-terminated
constexpr int32_t QIV_LOAD_OFF_USE_COOKIE = 3348;  // int32 1: send the cookie

// The internal engine URL that designates an instance's copy of its open
// request: QIV_LOAD_URL_PREFIX, then "<handle>l/<length>/". It carries the
// instance's handle (never an address): the stream layer recognises the
// prefix and takes the request from the instance with that handle.
constexpr const char* QIV_LOAD_URL_PREFIX = "http://qiv-load-request.invalid/";

// Media URLs and paths are at most this long, terminator included.
constexpr int32_t QIV_URL_SIZE = 1024;

// FFmpeg's codec id of WMA version 2 sound (AV_CODEC_ID_WMAV2).
constexpr int32_t QIV_CODEC_ID_WMAV2 = 86024;

// The close record handed to QIV_RDR_NOTIFY at close: byte offsets of its
// fields (texts are NUL-terminated within their room).
constexpr int32_t QIV_CLOSE_RECORD_SIZE = 324;
constexpr int32_t QIV_CLOSE_OFF_PRESENT = 0;     // int32 1
constexpr int32_t QIV_CLOSE_OFF_SIZE_TEXT = 25;  // "%dx%d"
constexpr int32_t QIV_CLOSE_OFF_DECODER = 45;    // video decoder name
constexpr int32_t QIV_CLOSE_OFF_GOP = 112;       // int32
constexpr int32_t QIV_CLOSE_OFF_FORMAT = 116;    // input format name / URL extension
constexpr int32_t QIV_CLOSE_OFF_CLOCK = 180;     // int32 open clock, then play time (s)
constexpr int32_t QIV_CLOSE_OFF_POSITION = 184;  // int32 seconds
constexpr int32_t QIV_CLOSE_OFF_DURATION = 188;  // int32 seconds
constexpr int32_t QIV_CLOSE_OFF_RESULT = 192;    // int32 close result code
constexpr int32_t QIV_CLOSE_LEN_SIZE_TEXT = 20;
constexpr int32_t QIV_CLOSE_LEN_DECODER = 67;
constexpr int32_t QIV_CLOSE_LEN_FORMAT = 64;

// ------------------------------------------------------- subtitle records --
constexpr int32_t QIV_SUB_MAX_LISTED = 100;
constexpr int32_t QIV_SUB_NET_ENTRIES = 10;
constexpr int32_t QIV_SUB_PATH_SIZE = 1024;

struct subtitle_net_url_tag {
    char identifier[41];
    char address[1024];
    char format[256];
    char name[1024];
    int32_t value;
};

// The search result handed to QIV_SUB_EVT_FOUND (one library-wide record).
struct subtitle_match_context_tag {
    void* reserved;  // always NULL
    char movie_path[1024];
    char movie_folder[1024];  // up to and including the last "/"
    char movie_base[1024];    // file name without its last extension
    subtitle_net_url_tag net[QIV_SUB_NET_ENTRIES];
    int32_t net_count;  // always 0
    char listed[QIV_SUB_MAX_LISTED][1024];
    int32_t listed_count;
    int32_t reserved_word;
    uint32_t flags;  // bit 0 a matching one listed, bit 1 a non-matching file seen
};

// The answer of qiv_get_subtitle_info; the caller keeps it between calls.
struct subtitle_info_tag {
    int32_t update_flag;        // 0 nothing, 1 clear, 2 new content, 3 same as the last answer
    char* subtitle_buf;         // UTF-8 lines joined by LF, or the RGBA bitmap
    uint8_t* subtitle_buf_bak;  // bitmap buffer: allocated by the library when empty and reused;
                                // a caller that frees it (qiv_free) clears the field
    int32_t subtitle_type;      // 0 text, 1 bitmap
    int32_t top;
    int32_t left;
    int32_t right;
    int32_t bottom;
    int32_t subtitle_width;  // bitmap width and height in pixels
    int32_t subtitle_height;
    int32_t video_pixel_width;
    int32_t video_pixel_height;
    int32_t screen_width;  // display size, given by the caller
    int32_t screen_height;
    int32_t font_effect;  // the caller's; not filled by the library
    int32_t font_size;
    uint32_t font_color;
};

struct subtitle_text_attribute_tag {
    int32_t width;
    int32_t height;
    uint32_t colour;  // RGBA, red in the high byte
    char font_name[256];
    int32_t font_size;
};

// The request of qiv_load_subtitle.
struct qiv_subtitle_load_request {
    int32_t kind;                  // 0 a subtitle stream of the movie, other values a file
    int32_t track;                 // stream number (subtitle streams counted in stream order)
    char path[QIV_SUB_PATH_SIZE];  // the file
    int32_t flag;
};

// The notice handed to QIV_RDR_NOTIFY after a subtitle load (36 bytes): word
// 0, word 0, a 5-byte text at 8 and a 23-byte text at 13.
constexpr int32_t QIV_SUB_NOTICE_SIZE = 36;
constexpr int32_t QIV_SUB_NOTICE_TEXT1 = 8;
constexpr int32_t QIV_SUB_NOTICE_TEXT2 = 13;

// ------------------------------------------- media information, thumbnails --

// Status codes of the media-information worker.
constexpr int32_t QIV_GMT_OK = 0;
constexpr int32_t QIV_GMT_ERR_BUSY = 1;      // stopping, queue full, result queue not empty
constexpr int32_t QIV_GMT_ERR_OPEN = 2;      // cannot open the media or create the file
constexpr int32_t QIV_GMT_ERR_ARG = 5;       // bad arguments, no worker
constexpr int32_t QIV_GMT_ERR_CODEC = 8;     // codec or scaler unavailable
constexpr int32_t QIV_GMT_ERR_NOMEM = 12;    // no memory
constexpr int32_t QIV_GMT_ERR_SEEK = 29;     // seek failed
constexpr int32_t QIV_GMT_ERR_STOPPED = 35;  // stopped, or no picture

// Bits of qiv_gmt_result::status.
constexpr int32_t QIV_GMT_HAS_PICTURE = 1;
constexpr int32_t QIV_GMT_HAS_INFO = 2;

// A picture: RGBA, 4 bytes per pixel, rows top down and packed.
struct tagFrameInfo {
    uint8_t* data;
    int32_t width;
    int32_t height;
};

struct qiv_media_general {
    char* file_name;       // the name the container was opened with
    char* format_name;     // container format name
    int64_t file_size;     // bytes; 0 without an I/O context
    int64_t duration;      // whole seconds
    int32_t bit_rate;      // container bit rate
    int32_t has_subtitle;  // 1 when any stream is a subtitle stream
};

struct qiv_media_video {
    char* codec_name;
    char* codec_long_name;
    int32_t refs;      // reference frame count
    int32_t codec_id;  // FFmpeg codec id
    int64_t duration;  // whole seconds (0 when the stream does not know it)
    int32_t bit_rate_tolerance;
    int32_t bit_rate;
    int32_t max_bit_rate;
    int32_t width;
    int32_t height;
    float frame_rate;  // average frame rate
};

struct qiv_media_audio {
    char* codec_name;
    char* codec_long_name;
    int32_t codec_id;  // FFmpeg codec id
    int64_t duration;  // whole seconds (0 when the stream does not know it)
    int32_t bit_rate_tolerance;
    int32_t bit_rate;
    int32_t max_bit_rate;
    int32_t channels;
    int32_t sample_rate;
    int32_t sample_format;  // FFmpeg's sample format value
};

constexpr int32_t QIV_MEDIA_MAX_STREAMS = 5;

struct qiv_media_info {
    qiv_media_general* general;
    int32_t video_count;                            // 0 or 1
    int32_t audio_count;                            // 0 or 1
    qiv_media_video* video[QIV_MEDIA_MAX_STREAMS];  // only the first is filled
    qiv_media_audio* audio[QIV_MEDIA_MAX_STREAMS];  // only the first is filled
};

// What a task's callback receives. The library frees it, with everything it
// points to, after the callback returns.
struct qiv_gmt_result {
    int32_t status;         // QIV_GMT_HAS_INFO | QIV_GMT_HAS_PICTURE
    char* path;             // the task's path
    tagFrameInfo* picture;  // or NULL
    qiv_media_info* info;   // or NULL
};

typedef void (*qiv_gmt_callback)(void* user_data, qiv_gmt_result* result);

// A task (copied when queued; the path text is copied too). The picture is
// the one on screen at `position`, turned as the stream asks to be shown.
struct tagInput {
    const char* path;
    int64_t position;  // seconds
    int32_t width;     // wanted picture size in pixels
    int32_t height;
    qiv_gmt_callback callback;  // runs on the worker thread; NULL keeps the result queued
    void* user_data;
};

// ================================================================ entries ==

// ------------------------------------------------------------- library --
int32_t qiv_init(const char* work_path);                   // 0 or 1
int32_t qiv_uninit();                                      // 0
int32_t qiv_set_option(int32_t value);                     // -> 1, ignores its argument
int32_t qiv_set_play_effect(const tagPlayEffect* effect);  // 0, or 1 for NULL
int32_t qiv_reopen_audio_all(int32_t enable);              // 0
int32_t qiv_init_video_rendering(int32_t flag);            // 0
int32_t qiv_is_video_rendering();                          // the global switch
int32_t qiv_set_video_rendering(int32_t enable);           // 0
int32_t qiv_get_output_pix_fmt(int32_t* type);             // 0
// Process-wide: while on (nonzero), an open whose sound is AC-3, E-AC-3 or
// MLP fails with QIV_CODE_OPEN_FAILED. Off at start; kept until changed. 0.
int32_t qiv_set_refused_audio_codecs(int32_t on);
int32_t qiv_get_refused_audio_codecs();

// ------------------------------------------------------------ instances --
int32_t qiv_create_instance(int32_t* handle);  // 0 or 1
int32_t qiv_open(int32_t handle, const char* url);
int32_t qiv_open_request(int32_t handle, const tagLoadParam* request);
int32_t qiv_play(int32_t handle);
int32_t qiv_pause(int32_t handle);
int32_t qiv_reopen_audio(int32_t handle);
int32_t qiv_seek(int32_t handle, int64_t seconds);
int32_t qiv_close(int32_t handle);

// ---------------------------------------------- callback registration --
int32_t qiv_set_event_callback(int32_t handle, int32_t index, qiv_event_fn fn, void* user);
int32_t qiv_set_render_callback(int32_t handle, int32_t index, qiv_render_fn fn, void* user);
int32_t qiv_set_subtitle_callback(int32_t handle, int32_t index, qiv_subtitle_fn fn, void* user);
int32_t qiv_set_status_callback(int32_t handle, qiv_event_fn fn, void* user);
int32_t qiv_get_render_callback(int32_t handle, int32_t index, qiv_render_fn* fn, void** user);

// ------------------------------------------------------------- getters --
int32_t qiv_get_play_state(int32_t handle, int32_t* state);
int32_t qiv_get_old_play_state(int32_t handle, int32_t* state);
int32_t qiv_get_current_pos(int32_t handle, int64_t* seconds);
int32_t qiv_get_total_time(int32_t handle, int64_t* seconds);
int32_t qiv_get_video_frame_info(int32_t handle, qiv_frame_layout* layout);
int32_t qiv_get_movie_width(int32_t handle, int32_t* width);
int32_t qiv_get_movie_height(int32_t handle, int32_t* height);
int32_t qiv_get_audio_sample_rate(int32_t handle, int32_t* rate);
int32_t qiv_get_audio_channels(int32_t handle, int32_t* channels);
int32_t qiv_get_download_rate(int32_t handle, int32_t* rate);
int32_t qiv_get_buffered_percent(int32_t handle, int32_t* percent);
int32_t qiv_get_buffered_time(int32_t handle, int64_t* seconds);
int32_t qiv_is_movie_downloaded(int32_t handle, int32_t* flag);
int32_t qiv_get_vod_task_id(int32_t handle, uint32_t* task_id);
int32_t qiv_get_flv_keyframes(int32_t handle, double** times, int32_t* count);

// ----------------------------------------------------------- subtitles --
// Starts a subtitle search for the instance's media; the result goes to
// subtitle slot QIV_SUB_EVT_FOUND. `argument` is the names-only flag. 0 or 1.
int32_t qiv_find_subtitle_files(int32_t handle, int32_t argument);
// Stores the load request for the subtitle thread; 1 also without video.
int32_t qiv_load_subtitle(int32_t handle, const qiv_subtitle_load_request* request);
int32_t qiv_unload_subtitle(int32_t handle);
int32_t qiv_set_subtitle_attribute(int32_t handle, const subtitle_text_attribute_tag* attribute);
// 1 when the answer carries a text or a picture, else 0; 1 for a bad handle.
// A text answer stays valid until the next call.
int32_t qiv_get_subtitle_info(int32_t handle, subtitle_info_tag* info);
int32_t qiv_get_subtitle_exist_type(int32_t handle);

// ------------------------------------------- media information worker --
int32_t qiv_gmt_init();  // 0, 1 or 12
void qiv_gmt_uninit();
// Queues a task: 0, 1 (stopping or full), 5 (no worker or bad input) or 12.
int32_t qiv_gmt_add_task(const tagInput* input);
// Writes the picture as a 24-bit BMP file: 0, 2, 5 or 35 (0 without a worker,
// writing nothing).
int32_t qiv_gmt_save_picture(const tagFrameInfo* picture, const char* path);

// ------------------------------------------------------------- memory --
// Frees what the library allocated for the caller (qiv_malloc'ed buffers
// such as subtitle_info_tag::subtitle_buf_bak).
void qiv_free(void* p);
