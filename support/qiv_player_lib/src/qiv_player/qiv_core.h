// Player core: library start and stop, the table of three player instances
// (tagDecObj), the per-instance main thread with its command queue and play
// state machine, the callback tables, the buffering hooks of the stream layer
// and the play statistics handed to the download engine at close.
#pragma once

#include <atomic>
#include <cstdint>

#include "qiv_api.h"
#include "qiv_player/qiv_platform.h"
#include "qiv_player/qiv_threads.h"

struct qiv_stream;
struct qiv_picture_pool;

// ------------------------------------------------ main-queue commands --
constexpr int32_t QIV_CMD_OPEN = 2;  // argument: heap copy of the URL (1024 bytes)
constexpr int32_t QIV_CMD_CLOSE = 3;
constexpr int32_t QIV_CMD_PLAY = 4;
constexpr int32_t QIV_CMD_PAUSE = 5;
constexpr int32_t QIV_CMD_SEEK = 6;  // argument: signed 32-bit seconds
constexpr int32_t QIV_CMD_STOP = 7;
constexpr int32_t QIV_CMD_EFFECT = 8;
constexpr int32_t QIV_CMD_REOPEN_AUDIO = 14;
// Worker-queue orders besides state values.
constexpr int32_t QIV_WORKER_FLUSH = 6;
constexpr int32_t QIV_WORKER_EFFECT = 18;
constexpr int32_t QIV_WORKER_REOPEN_AUDIO = 19;

// Decoder control commands.
constexpr int32_t QIV_CTRL_DECODE_START = 0;
constexpr int32_t QIV_CTRL_DECODE_END = 1;
constexpr int32_t QIV_CTRL_SEEK_OR_CLOSE = 2;
constexpr int32_t QIV_CTRL_PLAY_TICK = 3;

// A command record on a main or worker queue: the third word is the command,
// the fourth its argument.
struct qiv_command {
    int32_t reserved0;
    int32_t reserved1;
    int32_t command;
    intptr_t argument;
};

// ----------------------------------------------------------- callback slots --
struct qiv_event_slot {
    std::atomic<qiv_event_fn> fn;
    std::atomic<void*> user;
};
struct qiv_render_slot {
    std::atomic<qiv_render_fn> fn;
    std::atomic<void*> user;
};
struct qiv_subtitle_slot {
    std::atomic<qiv_subtitle_fn> fn;
    std::atomic<void*> user;
};

// --------------------------------------------------------- close record --
// The record and its field offsets are public (qiv_api.h).
extern uint8_t qiv_close_record[QIV_CLOSE_RECORD_SIZE];
void qiv_close_record_set_int(int32_t offset, int32_t value);
void qiv_close_record_set_text(int32_t offset, int32_t room, const char* text);
int32_t qiv_close_record_get_int(int32_t offset);

// --------------------------------------------------------- the instance --
constexpr int32_t QIV_MAX_INSTANCES = 3;
constexpr int32_t QIV_STAT_WORDS = 18;  // the 72-byte stream statistics block

// Stream statistics block words.
enum {
    QIV_STAT_PLAY_DURATION = 0,
    QIV_STAT_OPEN_START,
    QIV_STAT_OPEN_TIME,
    QIV_STAT_SEEKS,
    QIV_STAT_SEEK_BUF_TOTAL,
    QIV_STAT_SEEK_BUF_LONGEST,
    QIV_STAT_SEEK_BUF_SHORTEST,
    QIV_STAT_BUF_COUNT,
    QIV_STAT_BUF_TOTAL,
    QIV_STAT_BUF_LONGEST,
    QIV_STAT_BUF_SHORTEST,
    QIV_STAT_BUF_HIST0,
    QIV_STAT_BUF_HIST5 = QIV_STAT_BUF_HIST0 + 5,
    QIV_STAT_LAST
};

typedef std::atomic<int32_t> qiv_word;
typedef std::atomic<int64_t> qiv_lword;

// The player instance. Words read or written by more than one thread are
// atomic (acquire/release). The record lives in a static table and is cleared
// as a whole.
struct tagDecObj {
    qiv_word id;  // the handle; 0 = slot free
    qiv_word no_video;
    char url[QIV_URL_SIZE];
    qiv_word network;
    std::atomic<void*> decoder;  // decoder facade object
    qiv_word hw_h264;
    std::atomic<qiv_stream*> stream;
    qiv_word state;
    qiv_word prev_state;
    qiv_word pending_code;
    qiv_word audio_open;
    qiv_word closing;
    qiv_lword seek_target;   // seconds, clamped
    qiv_lword seek_request;  // seconds, as passed to qiv_seek
    qiv_word seek_pending;
    qiv_word seek_requested;
    qiv_word seeks_requested;
    qiv_word seeks_performed;
    qiv_word align_after_seek;
    qiv_lword first_audio_time;  // microseconds
    qiv_lword first_video_time;  // microseconds
    qiv_lword align_reserved;
    qiv_lword last_video_time;  // microseconds; -1: the last decode gave no picture
    qiv_word stream_percent_max;
    qiv_thread* thread_main;
    qiv_thread* thread_video_decode;
    qiv_thread* thread_video_render;
    qiv_thread* thread_audio_decode;
    qiv_thread* thread_audio_render;
    qiv_thread* thread_sub;
    qiv_thread* thread_sub_search;
    qiv_mutex* mutex;
    qiv_word vdec_state;
    qiv_word vdec_flush;
    qiv_word vrdr_state;
    qiv_word vrdr_flush;
    qiv_word adec_state;
    qiv_word adec_flush;
    qiv_word ardr_state;
    qiv_word ardr_flush;
    qiv_word ended;
    qiv_word presented_fps;
    int32_t vrdr_prev_command;
    qiv_picture* frame_presented;
    qiv_picture* frame_held;
    qiv_lword video_clock;  // microseconds
    qiv_word first_frame_after_seek;
    qiv_lword audio_clock;  // microseconds
    qiv_sound_chunk* chunk_held;
    qiv_word audio_queued;
    qiv_word percent_max;  // highest value answered by qiv_get_buffered_percent
    qiv_lword duration;    // seconds
    qiv_lword stream_byte_pos;
    qiv_lword buffered_time;
    qiv_word last_callback_code;
    qiv_word initial_buffering;
    int32_t buffering_hook_word;  // 0; its address is the buffering hooks' context
    uint8_t load_param[QIV_LOAD_PARAM_SIZE];
    char ext[12];
    qiv_word buffering_allowed;
    qiv_word local_file;
    qiv_word close_code;
    qiv_word network_41;
    qiv_word clock_rebase;
    qiv_lword clock_base;  // wall clock (us) of media time 0
    qiv_lword buffering_start;
    qiv_word state_after_buffering;
    qiv_word last_api_command;
    int32_t prev_command;
    int32_t cur_command;
    qiv_lword resume_time;
    qiv_lword pause_start;
    qiv_word state_after_seek;
    qiv_word state_changed;
    tagPlayEffect effect;    // last applied
    qiv_queue* q_main;       // 100
    qiv_queue* q_vdec_cmd;   // 100
    qiv_queue* q_vrdr_cmd;   // 100
    qiv_queue* q_adec_cmd;   // 100
    qiv_queue* q_ardr_cmd;   // 100
    qiv_queue* q_sub_cmd;    // 100
    qiv_queue* q_video_pkt;  // 200
    qiv_queue* q_audio_pkt;  // 2000
    qiv_queue* q_sub_pkt;    // 400
    qiv_queue* q_pictures;   // 10
    qiv_queue* q_chunks;     // 50
    std::atomic<qiv_picture_pool*> picture_pool;
    uint32_t stats[QIV_STAT_WORDS];
    qiv_lword last_buffering_end;
    qiv_lword open_start;
    qiv_lword seek_clock;
    qiv_lword buffering_stat_start;
    qiv_lword paused_total;
    qiv_event_slot events[QIV_EVENT_SLOTS];
    qiv_render_slot renders[QIV_RENDER_SLOTS];
    std::atomic<qiv_event_fn> status_fn;
    std::atomic<void*> status_user;
    qiv_subtitle_slot subtitles[QIV_SUBTITLE_SLOTS];
    qiv_word rendering_on;
    qiv_word render_ack_request;
    qiv_word second_present;
    qiv_word state_before_rendering_off;
    qiv_word dropped_in_row;  // software decoder's lateness rule
    qiv_word drop_allowance;  // 1..4
    qiv_mutex* sub_mutex;
    qiv_word sub_flush;
    qiv_word sub_state;
    qiv_word sub_reload;
    int32_t sub_load_kind;
    qiv_word sub_load_pending;
    qiv_word sub_kind_shown;  // 0 none, 1 embedded text, 2 embedded picture, 3 text file, 4 VobSub
    int32_t sub_load_source;
    int32_t sub_load_track;
    int32_t sub_load_flag;
    char sub_path[QIV_URL_SIZE];
    void* sub_private;  // the subtitle thread's own state
    // Library-internal: serialises posts to the worker queues (the main
    // thread and a stream reader thread entering buffering both post).
    qiv_mutex* post_mutex;
    // Library-internal: the wake-up signals of the instance's threads. Each
    // thread waits on its own; its queues raise it (see qiv_signals_create).
    qiv_signal* wake_main;
    qiv_signal* wake_vdec;
    qiv_signal* wake_vrdr;
    qiv_signal* wake_adec;
    qiv_signal* wake_ardr;
    qiv_signal* wake_sub;
};

// ------------------------------------------------------ library-wide state --
extern tagDecObj qiv_instances[QIV_MAX_INSTANCES];
extern std::atomic<uint32_t> qiv_last_id;
extern std::atomic<int32_t> qiv_instance_alive;
extern std::atomic<int32_t> qiv_instance_closed;  // finished-closing flag
extern std::atomic<uint8_t> qiv_library_closing;
extern std::atomic<int32_t> qiv_output_pix_fmt;
extern std::atomic<int32_t> qiv_video_rendering;  // global switch, 1 on
extern std::atomic<int32_t> qiv_screen_size;      // long side, pixels

// 1: media whose sound is AC-3, E-AC-3 or MLP are not opened.
extern std::atomic<int32_t> qiv_refused_audio_codecs;

void qiv_effect_get(tagPlayEffect* out);  // the global effect
void qiv_effect_set(const tagPlayEffect* in);
// The instance's last applied effect, read and written under the effect lock:
// copy the global effect into it (the picture part, the volume, or both);
// compare and take the picture part (1 when it differed, written to out);
// compare and take the volume (1 when it differed).
void qiv_effect_mark_applied(tagDecObj* obj, int32_t picture, int32_t volume);
int32_t qiv_effect_take_picture(tagDecObj* obj, tagPlayEffect* out);
int32_t qiv_effect_take_volume(tagDecObj* obj, float* out);

// ----------------------------------------------------------------- entries --
// qiv_init, qiv_uninit and qiv_create_instance are public (qiv_api.h).

// Handle lookup: the first slot whose id equals the handle; NULL for 0 or
// an unknown handle.
tagDecObj* qiv_find_instance(int32_t handle);

// Finds the instance and takes its instance mutex (NULL for a bad handle).
// The instance stays valid until qiv_unlock_instance; use it for getters
// that touch the decoder or the stream.
tagDecObj* qiv_lock_instance(int32_t handle);
void qiv_unlock_instance(tagDecObj* obj);

// Posts a command on the instance's main queue: 0; 1 for a bad handle or no
// memory. A full queue drops the command silently (answer 0). Safe from
// several caller threads. For QIV_CMD_OPEN the argument is a qiv_malloc'ed
// 1024-byte URL copy that the main thread frees (also freed here on failure).
int32_t qiv_post_command(int32_t handle, int32_t command, intptr_t argument);

// The threads' wake-up signals of an instance, and the queue hooks that raise
// them: a push wakes the queue's consumer (main commands the main thread;
// worker orders their worker; video packets the video decoder; audio packets
// the audio decoder; pictures the video renderer; sound chunks the audio
// renderer); a pop from a packet queue wakes the main thread (room to read
// into), a pop that leaves 9 sound chunks or fewer wakes the audio decoder,
// and a pop from the main queue notifies the callers of the entry points.
// The queues are made first; a queue made later is not wired. 0, or -1 for no
// memory. Destroying them is the last step of a teardown.
int32_t qiv_signals_create(tagDecObj* obj);
void qiv_signals_destroy(tagDecObj* obj);

// Sets the state (the previous state is the caller's to keep) and notifies
// the callers of the entry points that wait for it.
void qiv_set_state(tagDecObj* obj, int32_t state);

// Posts an order to a worker queue (used by the main thread): 0 or -1.
int32_t qiv_post_worker(tagDecObj* obj, qiv_queue* queue, int32_t command);

// Callback calls: each records the code as the last callback code.
void qiv_call_event(tagDecObj* obj, int32_t slot, int32_t code);
void qiv_call_status(tagDecObj* obj, int32_t code);
// Looks up the render slot and calls it; 0 when called, 1 when the slot is empty.
int32_t qiv_call_render(tagDecObj* obj, int32_t slot, void* record, float volume = 0.0f);

// Buffering hooks installed into the stream or the hardware backend.
void qiv_buffering_enter(void* object, int32_t* wait_seconds, void* context);
void qiv_buffering_leave(void* object);
void qiv_on_stream_error(qiv_stream* stream);
int32_t qiv_is_url_closing(const char* url);

void qiv_report_play_statistics(tagDecObj* obj, void* decoder);

void* qiv_main_thread(void* arg);
void qiv_broadcast_state(tagDecObj* obj, int32_t state);
void qiv_flush_workers(tagDecObj* obj);

// The buffered percentage and time (the core of qiv_get_buffered_percent and
// qiv_get_buffered_time); the caller holds the instance mutex.
int32_t qiv_core_buffered_percent(tagDecObj* obj);
int64_t qiv_core_buffered_time(tagDecObj* obj, int32_t bit_rate_fallback);
