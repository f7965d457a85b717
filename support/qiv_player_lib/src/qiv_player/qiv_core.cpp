// Player core: instance table, main thread and play state machine.
#include "qiv_player/qiv_core.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "ozr_api.h"
#include "qiv_player/qiv_core_test_hooks.h"
#include "qiv_player/qiv_io.h"
#include "qiv_sub/qiv_sub_manager.h"

// ------------------------------------------------------ library-wide state --

tagDecObj qiv_instances[QIV_MAX_INSTANCES];
// Counting goes on from here for each new handle, so the handle of an instance just closed is not
// handed out again at once.
std::atomic<uint32_t> qiv_last_id{0};
// Together with qiv_instance_closed this lets qiv_create_instance refuse a second instance:
// creation fails while this is set and the closed flag is not. At first start both are 0, which
// lets the first one through.
std::atomic<int32_t> qiv_instance_alive{0};
std::atomic<int32_t> qiv_instance_closed{0};
std::atomic<uint8_t> qiv_library_closing{0};
// Library-wide, not per instance: choose_output_type overwrites it at each successful open.
std::atomic<int32_t> qiv_output_pix_fmt{0};
std::atomic<int32_t> qiv_video_rendering{1};
std::atomic<int32_t> qiv_screen_size{0};
// Written through the qiv_close_record_set functions under g_close_record_lock, and handed to the
// application as raw bytes by report_close.
uint8_t qiv_close_record[QIV_CLOSE_RECORD_SIZE];

namespace {

// Acquire loads pair with release stores, so a thread that sees a slot's id also sees the mutexes
// and queues set up before the id was stored.
constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kRel = std::memory_order_release;

// Guards the table walk against slot teardown, and the main queues' pushes.
std::mutex g_table_lock;
// Main threads that have ended their instance and wait to be joined.
std::mutex g_reap_lock;
// A thread cannot join itself, so free_instance leaves its own handle here as its last act. The
// next qiv_init, qiv_uninit or qiv_create_instance joins it.
std::vector<qiv_thread*> g_reap;

std::mutex g_effect_lock;
// The effect the application wants, shared by all instances. Each instance keeps in obj->effect
// the values last taken for its renderers; a difference between the two means there is something
// left to apply.
tagPlayEffect g_effect{0.5f, 0.5f, 0.5f, 1.0f};

std::mutex g_close_record_lock;

// Where play statistics go: the download manager's user-action entry, or the
// function a test put in its place.
std::atomic<qiv_report_fn> g_report_fn{nullptr};

// qiv_init fills this before its address goes to qiv_dec_init, so the decoder layer finds the
// qiv_io functions in place.
tagMediaIO g_media_io;

// The audio decoder decodes more while 9 sound chunks or fewer are queued.
constexpr int32_t kChunksToDecodeMore = 9;
// Waits with a time-out where a clock ticks: the initial buffering looks at
// the stream's percentage, the end of play at the audio output's queue, the
// hardware backend gets its play ticks.
constexpr int64_t kBufferingLookUs = 5000;
// Used by play_turn when no more packets can be read but queued sound or pictures are still
// playing out.
constexpr int64_t kDrainLookUs = 50000;
constexpr int64_t kHardwareTickUs = 10000;

int64_t now_us() { return qiv_time_us(); }

// Answers 0 for a start that was never set (0) and for a clock that ran backwards. Fractions are
// cut off: 2900000 us gives 2.
int32_t whole_seconds_since(int64_t since) {
    if (since <= 0) return 0;
    const int64_t d = (now_us() - since) / 1000000;
    return d < 0 ? 0 : static_cast<int32_t>(d);
}

// An all-zero slot is a free slot, because id 0 marks it as such. Every handle and pointer in it
// is lost here, so threads, queues, mutexes and signals must be released or moved out first.
void clear_slot(tagDecObj* obj) { std::memset(static_cast<void*>(obj), 0, sizeof(tagDecObj)); }

// Joins the main threads of finished instances (never the calling thread).
void reap_main_threads() {
    // The list is split under the lock but joined outside it, so that another main thread that is
    // just ending can still add itself. The caller's own handle stays in the list for a later
    // call.
    std::vector<qiv_thread*> joinable;
    {
        std::lock_guard<std::mutex> g(g_reap_lock);
        std::vector<qiv_thread*> keep;
        for (qiv_thread* t : g_reap) (qiv_thread_is_current(t) ? keep : joinable).push_back(t);
        g_reap.swap(keep);
    }
    for (qiv_thread* t : joinable) qiv_thread_join(t, nullptr);
}

// An open command owns its heap copy of the URL; for other commands the argument is a plain value.
// Worker orders leave the argument zeroed by qiv_calloc, so this also serves their queues whatever
// their code is.
void free_command(qiv_command* cmd) {
    if (!cmd) return;
    if (cmd->command == QIV_CMD_OPEN && cmd->argument) qiv_free(reinterpret_cast<void*>(cmd->argument));
    qiv_free(cmd);
}

void drain_commands(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) free_command(static_cast<qiv_command*>(p));
}

void drain_packets(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) qiv_dec_free_packet(static_cast<AVPacket*>(p));
}

void drain_chunks(qiv_queue* q) {
    while (void* p = qiv_queue_pop(q)) qiv_sound_chunk_free(static_cast<qiv_sound_chunk*>(p));
}

// The object the buffering hooks know the instance by.
void* buffering_object(tagDecObj* obj) {
    // Prefers the stream and falls back to the decoder, because a URL without a stream is known by
    // its decoder alone. find_by_object accepts either of them.
    qiv_stream* s = obj->stream.load(kAcq);
    if (s) return s;
    return obj->decoder.load(kAcq);
}

tagDecObj* find_by_object(void* object) {
    // A null object must be refused here: it would otherwise match a live instance that has no
    // stream or no decoder yet.
    if (!object) return nullptr;
    for (auto& slot : qiv_instances) {
        if (slot.id.load(kAcq) == 0) continue;
        if (static_cast<void*>(slot.stream.load(kAcq)) == object || slot.decoder.load(kAcq) == object) return &slot;
    }
    return nullptr;
}

// The workers must be joined or never started before this runs, since nothing locks these queues
// against them. q_main is left out on purpose: other threads push to it under g_table_lock, so the
// callers destroy it themselves.
void destroy_queues(tagDecObj* obj) {
    drain_commands(obj->q_vdec_cmd);
    drain_commands(obj->q_vrdr_cmd);
    drain_commands(obj->q_adec_cmd);
    drain_commands(obj->q_ardr_cmd);
    drain_commands(obj->q_sub_cmd);
    drain_packets(obj->q_video_pkt);
    drain_packets(obj->q_audio_pkt);
    drain_packets(obj->q_sub_pkt);
    // Pictures are only taken off the queue, not freed one by one. With frame_held and
    // frame_presented cleared as well, no picture pointer is left in the instance when the pool is
    // destroyed.
    while (qiv_queue_pop(obj->q_pictures)) {
    }
    drain_chunks(obj->q_chunks);
    if (obj->chunk_held) {
        qiv_sound_chunk_free(obj->chunk_held);
        obj->chunk_held = nullptr;
    }
    obj->frame_held = nullptr;
    obj->frame_presented = nullptr;
    qiv_picture_pool_destroy(obj);
    // Addresses of the fields, not their values, so that the loop can also null each field after
    // destroying its queue.
    qiv_queue** queues[] = {&obj->q_vdec_cmd,  &obj->q_vrdr_cmd,  &obj->q_adec_cmd, &obj->q_ardr_cmd, &obj->q_sub_cmd,
                            &obj->q_video_pkt, &obj->q_audio_pkt, &obj->q_sub_pkt,  &obj->q_pictures, &obj->q_chunks};
    for (qiv_queue** q : queues) {
        qiv_queue_destroy(*q);
        *q = nullptr;
    }
}

// On a false answer some queues and signals may exist; qiv_create_instance then takes down
// whatever is there.
bool create_queues(tagDecObj* obj) {
    obj->q_main = qiv_queue_create(100);
    obj->q_vdec_cmd = qiv_queue_create(100);
    obj->q_vrdr_cmd = qiv_queue_create(100);
    obj->q_adec_cmd = qiv_queue_create(100);
    obj->q_ardr_cmd = qiv_queue_create(100);
    obj->q_sub_cmd = qiv_queue_create(100);
    // Must stay well above 150: play_turn leaves buffering once more than 150 video packets are
    // queued, and qiv_core_buffered_percent counts 150 as 100 percent.
    obj->q_video_pkt = qiv_queue_create(200);
    obj->q_audio_pkt = qiv_queue_create(2000);
    obj->q_sub_pkt = qiv_queue_create(400);
    obj->q_pictures = qiv_queue_create(10);
    obj->q_chunks = qiv_queue_create(50);
    // The signals come last because qiv_signals_create puts its hooks on the queues and skips
    // those that are missing.
    return obj->q_main && obj->q_vdec_cmd && obj->q_vrdr_cmd && obj->q_adec_cmd && obj->q_ardr_cmd && obj->q_sub_cmd &&
           obj->q_video_pkt && obj->q_audio_pkt && obj->q_sub_pkt && obj->q_pictures && obj->q_chunks &&
           qiv_signals_create(obj) == 0;
}

// Waits for the main thread's wake-up, up to timeout_us, unless a command is
// already queued.
void wait_main(tagDecObj* obj, int64_t timeout_us) {
    // wake_main is raised by pushes to q_main, by pops that make room and by workers that have
    // flushed. A return therefore does not tell the reason, and callers go back to their loop and
    // look again.
    if (!qiv_queue_is_empty(obj->q_main)) return;
    qiv_signal_wait(obj->wake_main, timeout_us);
}

// True when a packet queue has no room: the main thread waits for a pop.
bool packet_queues_full(tagDecObj* obj) {
    // One full queue is enough to stop reading: qiv_dec_read_packet is given all three queues, and
    // the kind of the next packet is not known beforehand.
    return qiv_queue_is_full(obj->q_video_pkt) || qiv_queue_is_full(obj->q_audio_pkt) ||
           qiv_queue_is_full(obj->q_sub_pkt);
}

}  // namespace

// ------------------------------------------------------------ small helpers --

int32_t qiv_signals_create(tagDecObj* obj) {
    // Signals that already exist are kept, so a repeated call only adds missing ones and sets the
    // hooks again. After -1 the signals made so far stay in the instance for qiv_signals_destroy.
    if (!obj) return -1;
    qiv_signal** signals[] = {&obj->wake_main, &obj->wake_vdec, &obj->wake_vrdr,
                              &obj->wake_adec, &obj->wake_ardr, &obj->wake_sub};
    for (qiv_signal** s : signals) {
        if (!*s) *s = qiv_signal_create();
        if (!*s) return -1;
    }
    // A push wakes the consumer; a pop that leaves `mark` items or fewer
    // wakes (or notifies) the producer that waits for room.
    auto wire = [](qiv_queue* q, qiv_signal* consumer, qiv_queue_hook on_room, void* producer, int32_t mark) {
        if (!q || !q->ring) return;
        qiv_queue_set_hooks(q, consumer ? qiv_signal_raise_hook : nullptr, consumer, on_room, producer, mark);
    };
    // For the 200-packet video queue the mark is 198: a pop that leaves 199 wakes nobody, one that
    // leaves 198 or fewer wakes the main thread.
    auto room_of = [](qiv_queue* q) { return q && q->ring ? q->ring->capacity - 2 : 0; };  // one pop from full
    // The producers of q_main are callers of qiv_post_command, which have no signal in the
    // instance, so room is announced through the general change notification instead.
    wire(obj->q_main, obj->wake_main, qiv_change_notify_hook, nullptr, room_of(obj->q_main));
    wire(obj->q_vdec_cmd, obj->wake_vdec, nullptr, nullptr, 0);
    wire(obj->q_vrdr_cmd, obj->wake_vrdr, nullptr, nullptr, 0);
    wire(obj->q_adec_cmd, obj->wake_adec, nullptr, nullptr, 0);
    wire(obj->q_ardr_cmd, obj->wake_ardr, nullptr, nullptr, 0);
    wire(obj->q_sub_cmd, obj->wake_sub, nullptr, nullptr, 0);
    wire(obj->q_video_pkt, obj->wake_vdec, qiv_signal_raise_hook, obj->wake_main, room_of(obj->q_video_pkt));
    wire(obj->q_audio_pkt, obj->wake_adec, qiv_signal_raise_hook, obj->wake_main, room_of(obj->q_audio_pkt));
    // No consumer signal: a subtitle packet does not wake the subtitle thread, whose wake_sub is
    // raised by its command queue and by flush requests.
    wire(obj->q_sub_pkt, nullptr, qiv_signal_raise_hook, obj->wake_main, room_of(obj->q_sub_pkt));
    wire(obj->q_pictures, obj->wake_vrdr, nullptr, nullptr, 0);
    // The audio renderer's pops wake the audio decoder only once 9 chunks or fewer are left, so
    // the decoder refills in batches instead of after each chunk.
    wire(obj->q_chunks, obj->wake_ardr, qiv_signal_raise_hook, obj->wake_adec, kChunksToDecodeMore);
    return 0;
}

// Call it after the queues are destroyed, because their hooks hold these signal pointers. All
// callers keep that order.
void qiv_signals_destroy(tagDecObj* obj) {
    if (!obj) return;
    qiv_signal** signals[] = {&obj->wake_main, &obj->wake_vdec, &obj->wake_vrdr,
                              &obj->wake_adec, &obj->wake_ardr, &obj->wake_sub};
    for (qiv_signal** s : signals) {
        qiv_signal_destroy(*s);
        *s = nullptr;
    }
}

void qiv_set_state(tagDecObj* obj, int32_t state) {
    // The state is stored before the notification, so a thread woken by it reads the new value.
    // The workers are not told here; that takes qiv_broadcast_state.
    obj->state.store(state, kRel);
    qiv_change_notify();
}

void qiv_effect_get(tagPlayEffect* out) {
    if (!out) return;
    std::lock_guard<std::mutex> g(g_effect_lock);
    *out = g_effect;
}

void qiv_effect_set(const tagPlayEffect* in) {
    if (!in) return;
    std::lock_guard<std::mutex> g(g_effect_lock);
    g_effect = *in;
}

// Copies the wanted values into the instance without comparing them. do_play uses it just before
// it posts an effect order unconditionally, so that a later take does not report the same values
// as new.
void qiv_effect_mark_applied(tagDecObj* obj, int32_t picture, int32_t volume) {
    if (!obj) return;
    std::lock_guard<std::mutex> g(g_effect_lock);
    if (picture) {
        obj->effect.brightness = g_effect.brightness;
        obj->effect.contrast = g_effect.contrast;
        obj->effect.saturation = g_effect.saturation;
    }
    if (volume) obj->effect.volume = g_effect.volume;
}

// Fills out in either case, but answers 1 only if a picture value changed since the last take or
// mark. The values count as taken from then on, so a second call answers 0 until qiv_effect_set
// changes them.
int32_t qiv_effect_take_picture(tagDecObj* obj, tagPlayEffect* out) {
    if (!obj || !out) return 0;
    std::lock_guard<std::mutex> g(g_effect_lock);
    *out = g_effect;
    // Exact float comparison works here because both sides are copies of the same stored values,
    // never results of a calculation.
    if (g_effect.brightness == obj->effect.brightness && g_effect.contrast == obj->effect.contrast &&
        g_effect.saturation == obj->effect.saturation)
        return 0;
    obj->effect.brightness = g_effect.brightness;
    obj->effect.contrast = g_effect.contrast;
    obj->effect.saturation = g_effect.saturation;
    return 1;
}

// The volume counterpart of qiv_effect_take_picture. The two are tracked apart, so a change of
// volume alone does not make the picture effect look new.
int32_t qiv_effect_take_volume(tagDecObj* obj, float* out) {
    if (!obj || !out) return 0;
    std::lock_guard<std::mutex> g(g_effect_lock);
    *out = g_effect.volume;
    if (g_effect.volume == obj->effect.volume) return 0;
    obj->effect.volume = g_effect.volume;
    return 1;
}

void qiv_close_record_set_int(int32_t offset, int32_t value) {
    // All four bytes must lie inside the record. The value is copied with memcpy because an offset
    // need not be aligned for an int.
    if (offset < 0 || offset + 4 > QIV_CLOSE_RECORD_SIZE) return;
    std::lock_guard<std::mutex> g(g_close_record_lock);
    std::memcpy(qiv_close_record + offset, &value, sizeof value);
}

int32_t qiv_close_record_get_int(int32_t offset) {
    int32_t value = 0;
    // An offset out of range answers 0, which a caller cannot tell from a stored 0.
    if (offset < 0 || offset + 4 > QIV_CLOSE_RECORD_SIZE) return 0;
    std::lock_guard<std::mutex> g(g_close_record_lock);
    std::memcpy(&value, qiv_close_record + offset, sizeof value);
    return value;
}

void qiv_close_record_set_text(int32_t offset, int32_t room, const char* text) {
    if (offset < 0 || room <= 0 || offset + room > QIV_CLOSE_RECORD_SIZE) return;
    std::lock_guard<std::mutex> g(g_close_record_lock);
    // The whole field is zeroed first, so nothing of a longer earlier text remains and the copy of
    // at most room - 1 bytes stays terminated. With a room of 8, "matroska" is stored as "matrosk"
    // and a zero. A null text leaves the field blank.
    std::memset(qiv_close_record + offset, 0, static_cast<size_t>(room));
    if (!text) return;
    const size_t n = strnlen(text, static_cast<size_t>(room - 1));
    std::memcpy(qiv_close_record + offset, text, n);
}

static void close_record_clear() {
    std::lock_guard<std::mutex> g(g_close_record_lock);
    std::memset(qiv_close_record, 0, sizeof qiv_close_record);
}

// Takes no lock: the slot may be cleared right after the answer unless the caller holds
// g_table_lock or runs on the instance's own main thread.
tagDecObj* qiv_find_instance(int32_t handle) {
    if (handle == 0) return nullptr;
    for (auto& slot : qiv_instances)
        if (slot.id.load(kAcq) == handle) return &slot;
    return nullptr;
}

// The lock order is table first, then instance. free_instance takes them in the same order, so a
// caller either gets the mutex before teardown, which then waits, or finds it gone. Code that
// holds an instance mutex must therefore not take g_table_lock.
tagDecObj* qiv_lock_instance(int32_t handle) {
    std::lock_guard<std::mutex> g(g_table_lock);
    tagDecObj* obj = qiv_find_instance(handle);
    // Between the two locked parts of free_instance the id is still in the table while the mutex
    // is already null, for example during the close event.
    if (!obj || !obj->mutex) return nullptr;
    qiv_mutex_lock(obj->mutex);
    return obj;
}

void qiv_unlock_instance(tagDecObj* obj) {
    if (obj && obj->mutex) qiv_mutex_unlock(obj->mutex);
}

// Takes over the argument of an open command in every outcome, so the caller must not free it.
// QIV_OK means that the instance was found, not that the command has run.
int32_t qiv_post_command(int32_t handle, int32_t command, intptr_t argument) {
    auto* cmd = static_cast<qiv_command*>(qiv_calloc(1, sizeof(qiv_command)));
    if (!cmd) {
        if (command == QIV_CMD_OPEN && argument) qiv_free(reinterpret_cast<void*>(argument));
        return QIV_ERR_BAD;
    }
    cmd->command = command;
    cmd->argument = argument;
    // Held from the search to the push, so that free_instance cannot destroy q_main in between.
    // The allocation above is done before it to keep the lock short.
    std::lock_guard<std::mutex> g(g_table_lock);
    tagDecObj* obj = qiv_find_instance(handle);
    if (!obj || !obj->q_main) {
        free_command(cmd);
        return QIV_ERR_BAD;
    }
    if (qiv_queue_push(obj->q_main, cmd) != 0) free_command(cmd);  // a full queue drops it
    return QIV_OK;
}

// Orders carry no argument, so a plain free is enough when the queue is full; the order is then
// lost and the nonzero result says so.
int32_t qiv_post_worker(tagDecObj* obj, qiv_queue* queue, int32_t command) {
    if (!obj || !queue) return -1;
    auto* cmd = static_cast<qiv_command*>(qiv_calloc(1, sizeof(qiv_command)));
    if (!cmd) return -1;
    cmd->command = command;
    // Serialises the pushes, so that orders may be posted from more than one thread. g_table_lock
    // is not needed because the worker queues outlive the workers.
    qiv_mutex_lock(obj->post_mutex);
    const int32_t rc = qiv_queue_push(queue, cmd);
    qiv_mutex_unlock(obj->post_mutex);
    if (rc != 0) qiv_free(cmd);
    return rc;
}

void qiv_call_event(tagDecObj* obj, int32_t slot, int32_t code) {
    if (!obj || slot < 0 || slot >= QIV_EVENT_SLOTS) return;
    // Stored even when no function is set for the slot: report_close later takes the last code as
    // the result of the whole session.
    obj->last_callback_code.store(code, kRel);
    qiv_event_fn fn = obj->events[slot].fn.load(kAcq);
    if (fn) fn(obj->events[slot].user.load(kAcq), obj->id.load(kAcq), code);
}

// Shares last_callback_code with qiv_call_event, so a status call also replaces the code that
// report_close will read.
void qiv_call_status(tagDecObj* obj, int32_t code) {
    if (!obj) return;
    obj->last_callback_code.store(code, kRel);
    qiv_event_fn fn = obj->status_fn.load(kAcq);
    if (fn) fn(obj->status_user.load(kAcq), obj->id.load(kAcq), code);
}

// Answers 1 when nothing was called (bad slot or no function set) and 0 when the function ran.
int32_t qiv_call_render(tagDecObj* obj, int32_t slot, void* record, float volume) {
    if (!obj || slot < 0 || slot >= QIV_RENDER_SLOTS) return 1;
    qiv_render_fn fn = obj->renders[slot].fn.load(kAcq);
    if (!fn) return 1;
    fn(obj->renders[slot].user.load(kAcq), record, volume);
    return 0;
}

// ------------------------------------------------------------ library start --

int32_t qiv_init(const char* work_path) {
    int32_t side = qiv_screen_long_side();
    if (side == 320)
        side = 480;
    else if (side == 640)
        side = 960;
    else if (side == 768)
        side = 1024;
    qiv_screen_size.store(side, kRel);
    qiv_dec_log_setup();
    reap_main_threads();
    // With an instance alive the ids stay, or a repeated qiv_init would make that instance
    // impossible to reach by its handle.
    if (!qiv_instance_alive.load(kAcq)) {
        std::lock_guard<std::mutex> g(g_table_lock);
        for (auto& slot : qiv_instances) slot.id.store(0, kRel);
    }
    g_media_io.open = qiv_io_open;
    g_media_io.close = qiv_io_close;
    g_media_io.unused = nullptr;
    g_media_io.read = qiv_io_read;
    g_media_io.seek = qiv_io_seek;
    g_media_io.size = qiv_io_size;
    // Both starts run before either result is looked at, so a failing engine does not keep the
    // decoder layer from being set up. For these two calls nonzero means success.
    const int32_t engine_ok = qiv_engine_play_start(work_path);
    const int32_t dec_ok = qiv_dec_init(&g_media_io);
    if (!engine_ok || !dec_ok) return QIV_ERR_BAD;
    // From here on the stream layer reports failures through qiv_on_stream_error and asks
    // qiv_is_url_closing about its URLs.
    qiv_io_register_hooks(qiv_on_stream_error, qiv_is_url_closing);
    qiv_sub_init();
    tagPlayEffect e{0.5f, 0.5f, 0.5f, 1.0f};
    // Back to the neutral start values; settings made before a repeated qiv_init are forgotten.
    qiv_effect_set(&e);
    return QIV_OK;
}

// Expects the instances to be closed already: the reaping joins only main threads that have put
// themselves on the list.
int32_t qiv_uninit() {
    qiv_dec_uninit();
    qiv_engine_play_stop();
    reap_main_threads();
    qiv_sub_uninit();
    return QIV_OK;
}

int32_t qiv_create_instance(int32_t* handle) {
    if (!handle) return QIV_ERR_BAD;
    // Done before g_table_lock is taken, since a join may block and the lock would hold up every
    // handle lookup meanwhile.
    reap_main_threads();
    std::lock_guard<std::mutex> g(g_table_lock);
    // One live instance at a time. free_instance sets the closed flag before its close event, so a
    // new instance may be created from inside that callback; it then gets another slot, because
    // the old one still holds its id.
    if (qiv_instance_alive.load(kAcq) && !qiv_instance_closed.load(kAcq)) return QIV_ERR_BAD;
    tagDecObj* obj = nullptr;
    for (auto& slot : qiv_instances) {
        if (slot.id.load(kAcq) == 0) {
            obj = &slot;
            break;
        }
    }
    if (!obj) {
        *handle = 0;
        return QIV_ERR_BAD;
    }
    clear_slot(obj);
    uint32_t id = qiv_last_id.load(kAcq);
    // Looks for the next id that is neither 0 nor in use. After 4294967295 the counter wraps to 0,
    // which is skipped, and 1 is tried next. Ids pass through a signed handle, so a negative
    // handle is valid.
    for (;;) {
        ++id;
        if (id == 0) continue;
        bool taken = false;
        for (auto& slot : qiv_instances)
            if (static_cast<uint32_t>(slot.id.load(kAcq)) == id) taken = true;
        if (!taken) break;
    }
    obj->mutex = qiv_mutex_create();
    obj->post_mutex = qiv_mutex_create();
    obj->drop_allowance.store(1, kRel);
    // Nothing has been published yet at this point: the id is still 0, so the slot only has to be
    // emptied and cleared again.
    if (!obj->mutex || !obj->post_mutex || !create_queues(obj)) {
        qiv_queue_destroy(obj->q_main);
        destroy_queues(obj);
        qiv_mutex_destroy(obj->mutex);
        qiv_mutex_destroy(obj->post_mutex);
        qiv_signals_destroy(obj);
        clear_slot(obj);
        *handle = 0;
        return QIV_ERR_BAD;
    }
    qiv_instance_alive.store(1, kRel);
    qiv_last_id.store(id, kRel);
    // Stored only after the mutexes and queues exist, because a nonzero id is what makes the slot
    // visible to lookups.
    obj->id.store(static_cast<int32_t>(id), kRel);
    *handle = static_cast<int32_t>(id);
    qiv_instance_closed.store(0, kRel);
    // The thread starts while g_table_lock is held and passes through that lock before its loop,
    // so thread_main is set by the time it could close. Without the handle free_instance would
    // have nothing to hand over for joining.
    obj->thread_main = qiv_thread_start(qiv_main_thread, obj);
    if (!obj->thread_main) {
        // The id was already stored, but still under the same table lock, so qiv_lock_instance and
        // qiv_post_command cannot have picked up this slot.
        qiv_queue_destroy(obj->q_main);
        destroy_queues(obj);
        qiv_mutex_destroy(obj->mutex);
        qiv_mutex_destroy(obj->post_mutex);
        qiv_signals_destroy(obj);
        clear_slot(obj);
        qiv_instance_alive.store(0, kRel);
        qiv_instance_closed.store(1, kRel);
        *handle = 0;
        return QIV_ERR_BAD;
    }
    qiv_thread_set_priority(obj->thread_main, 3);
    return QIV_OK;
}

// ------------------------------------------------------------ worker orders --

void qiv_broadcast_state(tagDecObj* obj, int32_t state) {
    // Cleared here, so that the turn functions pass on a change of state once and not on every
    // pass.
    obj->state_changed.store(0, kRel);
    // A missing worker gets no order, since nobody would take it off the queue. The value posted
    // is either a play state or a worker order such as QIV_WORKER_FLUSH.
    if (obj->thread_video_decode) qiv_post_worker(obj, obj->q_vdec_cmd, state);
    if (obj->thread_video_render) qiv_post_worker(obj, obj->q_vrdr_cmd, state);
    if (obj->thread_audio_decode) qiv_post_worker(obj, obj->q_adec_cmd, state);
    if (obj->thread_audio_render) qiv_post_worker(obj, obj->q_ardr_cmd, state);
    if (obj->thread_sub) qiv_post_worker(obj, obj->q_sub_cmd, state);
}

namespace {

// Asks a running worker to flush and wakes it.
void request_flush(qiv_thread* thread, std::atomic<int32_t>& flag, qiv_signal* wake) {
    // The flag is set before the signal is raised, so the woken worker finds it. A worker that
    // does not exist is skipped here and counts as flushed in flushing().
    if (!thread) return;
    flag.store(1, kRel);
    qiv_signal_raise(wake);
}

bool flushing(qiv_thread* thread, const std::atomic<int32_t>& flag) { return thread && flag.load(kAcq); }

}  // namespace

// Runs on the main thread, since it waits on wake_main, and returns only when every existing
// worker has cleared its flag. Callers post QIV_WORKER_FLUSH before it and the next state after
// it.
void qiv_flush_workers(tagDecObj* obj) {
    // The decoders first, the subtitle thread with them: packets read after
    // the flush must not be dropped by a late one. Each worker wakes this
    // thread when it has flushed.
    request_flush(obj->thread_video_decode, obj->vdec_flush, obj->wake_vdec);
    request_flush(obj->thread_audio_decode, obj->adec_flush, obj->wake_adec);
    request_flush(obj->thread_sub, obj->sub_flush, obj->wake_sub);
    // All three flags are checked again after each wake, because a wake tells neither which worker
    // has finished nor that one has.
    while (flushing(obj->thread_video_decode, obj->vdec_flush) || flushing(obj->thread_audio_decode, obj->adec_flush) ||
           flushing(obj->thread_sub, obj->sub_flush))
        qiv_signal_wait(obj->wake_main, QIV_WAIT_FOREVER);
    // Then the renderers, the pictures first: once the sound output is
    // flushed no picture from before is still being presented.
    request_flush(obj->thread_video_render, obj->vrdr_flush, obj->wake_vrdr);
    while (flushing(obj->thread_video_render, obj->vrdr_flush)) qiv_signal_wait(obj->wake_main, QIV_WAIT_FOREVER);
    request_flush(obj->thread_audio_render, obj->ardr_flush, obj->wake_ardr);
    while (flushing(obj->thread_audio_render, obj->ardr_flush)) qiv_signal_wait(obj->wake_main, QIV_WAIT_FOREVER);
}

// ---------------------------------------------------------- buffering hooks --

void qiv_buffering_enter(void* object, int32_t* wait_seconds, void* context) {
    (void)context;
    tagDecObj* obj = find_by_object(object);
    if (!obj) return;
    // A wait already running keeps its start time; a second start would shorten the measured time.
    if (obj->state.load(kAcq) == QIV_STATE_BUFFERING) return;
    // With more than 30 video packets in hand play can go on, so a stalled input does not count as
    // buffering yet.
    if (qiv_queue_count(obj->q_video_pkt) > 30) return;
    const int64_t now = now_us();
    obj->buffering_start.store(now, kRel);
    // A seek in progress has set seek_clock. Its wait is booked under the seek figures by
    // qiv_buffering_leave and must not count as an ordinary buffering as well.
    if (obj->seek_clock.load(kAcq) == 0) {
        obj->buffering_stat_start.store(now, kRel);
        obj->stats[QIV_STAT_BUF_COUNT]++;
        const int64_t last_end = obj->last_buffering_end.load(kAcq);
        if (last_end > 0) {
            // Counts how soon buffering came back, in whole seconds from 0 to 5. If the last one
            // ended 3.4 s ago, the entry at QIV_STAT_BUF_HIST0 + 3 goes up; gaps of 6 s or more
            // are not counted.
            const int64_t since = (now - last_end) / 1000000;
            if (since >= 0 && since <= 5) obj->stats[QIV_STAT_BUF_HIST0 + since]++;
        }
    }
    qiv_stream* stream = obj->stream.load(kAcq);
    // When buffering is not allowed, only the times above are recorded and play keeps its state.
    if (obj->buffering_allowed.load(kAcq)) {
        obj->state_after_buffering.store(obj->state.load(kAcq), kRel);
        // Both maxima keep the reported percentage from falling, so they must start at 0 for each
        // new buffering.
        obj->stream_percent_max.store(0, kRel);
        obj->percent_max.store(0, kRel);
        if (stream) qiv_io_buffering_start(stream);
        obj->prev_state.store(obj->state.load(kAcq), kRel);
        qiv_set_state(obj, QIV_STATE_BUFFERING);
        qiv_call_status(obj, 1);
        qiv_broadcast_state(obj, QIV_STATE_BUFFERING);
    }
    if (wait_seconds && stream) qiv_io_wait_seconds(stream, *wait_seconds);
}

void qiv_buffering_leave(void* object) {
    tagDecObj* obj = find_by_object(object);
    if (!obj) return;
    const int64_t now = now_us();
    const int64_t start = obj->buffering_start.load(kAcq);
    // The play position is the present time minus clock_base, so moving the base on by a wait of 3
    // s leaves the position where it was when the wait began.
    if (start > 0) obj->clock_base.fetch_add(now - start, std::memory_order_acq_rel);
    // If a command has changed the state in the meantime, that newer state stands and only the
    // times are booked.
    if (obj->state.load(kAcq) == QIV_STATE_BUFFERING) {
        const int32_t back =
            obj->state_after_buffering.load(kAcq) == QIV_STATE_PAUSED ? QIV_STATE_PAUSED : QIV_STATE_PLAYING;
        obj->state_after_buffering.store(back, kRel);
        qiv_set_state(obj, back);
        obj->prev_state.store(QIV_STATE_BUFFERING, kRel);
        qiv_call_status(obj, 0);
        qiv_broadcast_state(obj, back);
    }
    // Adds one wait to a total, longest and shortest triple, in whole seconds. Waits of 4 s and 2
    // s give 6, 4 and 2; a shortest of 0 stands for no value yet.
    auto account = [obj](int64_t since, int total, int longest, int shortest) {
        const uint32_t secs = static_cast<uint32_t>((now_us() - since) / 1000000);
        obj->stats[total] += secs;
        if (secs > obj->stats[longest]) obj->stats[longest] = secs;
        if (obj->stats[shortest] == 0 || obj->stats[shortest] > secs) obj->stats[shortest] = secs;
    };
    const int64_t stat_start = obj->buffering_stat_start.load(kAcq);
    if (stat_start > 0) {
        account(stat_start, QIV_STAT_BUF_TOTAL, QIV_STAT_BUF_LONGEST, QIV_STAT_BUF_SHORTEST);
        obj->last_buffering_end.store(now, kRel);
    }
    const int64_t seek_clock = obj->seek_clock.load(kAcq);
    if (seek_clock > 0)
        account(seek_clock, QIV_STAT_SEEK_BUF_TOTAL, QIV_STAT_SEEK_BUF_LONGEST, QIV_STAT_SEEK_BUF_SHORTEST);
    // Clearing both ends the booking. Without seek_clock the next wait counts as ordinary
    // buffering again.
    obj->buffering_stat_start.store(0, kRel);
    obj->seek_clock.store(0, kRel);
}

void qiv_on_stream_error(qiv_stream* stream) {
    if (!stream) return;
    for (auto& slot : qiv_instances) {
        if (slot.id.load(kAcq) != 0 && slot.stream.load(kAcq) == stream) {
            // Kept for later: stop_workers and free_instance pass it to the before-close and close
            // events, unless a command or the end of play has reset it by then.
            slot.pending_code.store(QIV_CODE_STREAM_FAILED, kRel);
            qiv_call_status(&slot, QIV_CODE_STREAM_FAILED);
            return;
        }
    }
}

// Answers 1 as well for a null URL and for one that no instance has, so a caller treats a URL
// without an owner like one that is being closed.
int32_t qiv_is_url_closing(const char* url) {
    if (!url) return 1;
    for (auto& slot : qiv_instances) {
        if (slot.id.load(kAcq) != 0 && std::strncmp(slot.url, url, QIV_URL_SIZE) == 0)
            return slot.closing.load(kAcq) == 1 ? 1 : 0;
    }
    return 1;
}

// ---------------------------------------------------------- buffered figures --

int64_t qiv_core_buffered_time(tagDecObj* obj, int32_t bit_rate_fallback) {
    // The result is in seconds. play_turn calls this with the instance mutex held, because
    // release_media clears the stream and the decoder under it.
    if (!obj) return 0;
    if (std::strncmp(obj->url, "http://ipadvizzel:", 18) == 0) return 0;
    qiv_stream* stream = obj->stream.load(kAcq);
    if (!stream) return 0;
    void* dec = obj->decoder.load(kAcq);
    const int64_t data_end = qiv_io_get_data_end(stream);
    int64_t result = 0;
    // The decoder is asked first how far the data reaches. -2 is taken as the whole duration, -1
    // as no answer, and other values as milliseconds.
    const int64_t ms = dec ? qiv_dec_time_of_position(dec, data_end) : -1;
    if (ms == -2) {
        result = dec ? qiv_dec_get_duration(dec) : 0;
    } else if (ms != -1) {
        result = ms / 1000;
    } else {
        const int64_t size = dec ? qiv_dec_get_file_size(dec) : 0;
        if (size > 0) {
            // Assumes an even data rate: 30 MB of a 120 MB file lasting 600 s gives 150 s.
            // Multiplying before dividing keeps the integer result from collapsing to 0.
            result = data_end * (dec ? qiv_dec_get_duration(dec) : 0) / size;
        } else if (bit_rate_fallback) {
            const int32_t rate = qiv_io_get_bit_rate(stream);
            result = rate > 0 ? data_end / rate : 0;
        }
    }
    obj->stream_byte_pos.store(data_end, kRel);
    obj->buffered_time.store(result, kRel);
    return result;
}

int32_t qiv_core_buffered_percent(tagDecObj* obj) {
    if (!obj) return 0;
    qiv_stream* stream = obj->stream.load(kAcq);
    // The stream may not have existed when the file was opened, so it is looked up again here and
    // kept. This writes to the instance, which is why percent_locked takes the mutex.
    if (!stream) {
        stream = qiv_io_find(obj->url);
        if (stream) obj->stream.store(stream, kRel);
    }
    void* dec = obj->decoder.load(kAcq);
    int32_t percent = 0;
    if (!stream) {
        percent = dec ? qiv_dec_get_buffered_percent(dec) : 0;
    } else if (obj->hw_h264.load(kAcq)) {
        int32_t s = qiv_io_is_complete(stream) ? 100 : qiv_io_get_buffer_percent(stream);
        const int32_t b = dec ? qiv_dec_get_buffered_percent(dec) : 0;
        // The mean of what the stream and the decoder hold: 80 and 40 give 60.
        percent = (s + b) / 2;
        // The figure never falls within one buffering, even if the measured value does.
        if (percent < obj->stream_percent_max.load(kAcq)) percent = obj->stream_percent_max.load(kAcq);
        if (percent > 100) percent = 100;
        obj->stream_percent_max.store(percent, kRel);
    } else {
        // During the initial buffering play_turn reads no packets, so the packet count would stay
        // put and the stream's own percentage is used.
        if (obj->initial_buffering.load(kAcq)) {
            percent = qiv_io_get_buffer_percent(stream);
        } else {
            // 150 queued video packets count as full, so 60 packets give 40 percent.
            percent = qiv_queue_count(obj->q_video_pkt) * 100 / 150;
            if (percent > 100) percent = 100;
        }
        // With all data there nothing more will arrive, so waiting for a fuller packet queue would
        // be pointless.
        if (qiv_io_is_complete(stream)) percent = 100;
        if (percent < obj->stream_percent_max.load(kAcq)) percent = obj->stream_percent_max.load(kAcq);
        obj->stream_percent_max.store(percent, kRel);
    }
    if (percent < obj->percent_max.load(kAcq)) percent = obj->percent_max.load(kAcq);
    obj->percent_max.store(percent, kRel);
    return percent;
}

// --------------------------------------------------------- play statistics --

void qiv_report_play_statistics(tagDecObj* obj, void* decoder) {
    // Fills a fixed block of 17 words. The extension takes words 1 to 3, words 0, 5 and 6 stay 0,
    // and so do 10 to 16 without a decoder. Closing sends it twice: from stop_workers with close
    // code 0, then from report_close with the final code.
    if (!obj) return;
    uint32_t words[17] = {};
    std::memcpy(&words[1], obj->ext, 12);
    words[4] = static_cast<uint32_t>(obj->close_code.load(kAcq));
    words[7] = obj->stats[QIV_STAT_OPEN_TIME];
    words[8] = obj->stats[QIV_STAT_PLAY_DURATION];
    words[9] = obj->stats[QIV_STAT_SEEKS];
    if (decoder) {
        words[10] = static_cast<uint32_t>(qiv_dec_get_video_codec(decoder));
        words[11] = static_cast<uint32_t>(qiv_dec_get_audio_codec(decoder));
        words[12] = static_cast<uint32_t>(qiv_dec_get_file_size(decoder));
        words[13] = static_cast<uint32_t>(qiv_dec_get_bit_rate(decoder));
        words[14] = static_cast<uint32_t>(qiv_dec_get_width(decoder));
        words[15] = static_cast<uint32_t>(qiv_dec_get_height(decoder));
        words[16] = static_cast<uint32_t>(qiv_dec_get_duration(decoder));
    }
    // Loaded once into a local, so that a change by another thread cannot come between the test
    // and the call.
    qiv_report_fn report = g_report_fn.load(kAcq);
    if (report == nullptr) report = ozr_report_user_action;
    report(201, 10, words, static_cast<int32_t>(sizeof words));
}

// Passing null brings back the default receiver.
void qiv_core_set_report_fn(qiv_report_fn fn) { g_report_fn.store(fn, kRel); }

// --------------------------------------------------------------- main thread --

namespace {

// ---- the steps of opening (command 2) ----

// Takes the URL into the instance with its extension and network flags.
void take_url(tagDecObj* obj, const char* url_arg) {
    // At most QIV_URL_SIZE - 1 characters are kept, and the zeroed buffer supplies the terminator.
    const size_t url_len = strnlen(url_arg, QIV_URL_SIZE - 1);
    std::memset(obj->url, 0, sizeof obj->url);
    std::memcpy(obj->url, url_arg, url_len);
    const char* url = obj->url;
    std::memset(obj->ext, 0, sizeof obj->ext);
    const char* dot = std::strrchr(url, '.');
    // Up to 11 characters after the last dot, or the start of the URL when there is no dot. With
    // the terminator this makes the 12 bytes that the play statistics copy.
    std::snprintf(obj->ext, sizeof obj->ext, "%.11s", dot ? dot + 1 : url);
    if (std::strstr(url, "http://")) {
        obj->network.store(1, kRel);
        obj->local_file.store(0, kRel);
        // Replaces the extension taken from the URL: a network URL is reported as flv whatever its
        // name ends in.
        std::snprintf(obj->ext, sizeof obj->ext, "flv");
        obj->network_41.store(qiv_dec_compare_version(qiv_system_version(), "4.1") >= 0 ? 1 : 0, kRel);
    } else {
        obj->local_file.store(1, kRel);
        obj->network.store(0, kRel);
        obj->network_41.store(0, kRel);
    }
}

// The container kind the URL names: 1 MP4, 2 FLV, 0 other.
int32_t container_kind(const char* url) {
    // The order of the tests decides mixed names: ".mp4" anywhere wins over ".flv". Capitals are
    // recognised only within the last four characters, so "CLIP.FLV" gives 2. A URL shorter than
    // four characters is tested whole.
    const size_t url_len = std::strlen(url);
    const char* last4 = url_len >= 4 ? url + url_len - 4 : url;
    if (std::strcmp(last4, ".mp4") == 0 || std::strstr(url, ".mp4")) return 1;
    if (std::strcmp(last4, ".flv") == 0 || std::strstr(url, ".flv") || std::strstr(last4, "flv") ||
        std::strstr(last4, "FLV"))
        return 2;
    if (std::strstr(last4, "mp4") || std::strstr(last4, "MP4")) return 1;
    return 0;
}

// State, statistics, presentation counters and the close record for a new
// open; answers the open's start time.
int64_t begin_open(tagDecObj* obj) {
    obj->prev_state.store(obj->state.load(kAcq), kRel);
    qiv_set_state(obj, QIV_STATE_OPENING);
    obj->ended.store(0, kRel);
    // The figures are counted per open, so they all start at 0 here, before the input is opened
    // and can report buffering.
    std::memset(obj->stats, 0, sizeof obj->stats);
    obj->seek_clock.store(0, kRel);
    obj->buffering_stat_start.store(0, kRel);
    obj->buffering_start.store(0, kRel);
    obj->last_buffering_end.store(0, kRel);
    const int64_t open_start = now_us();
    obj->open_start.store(open_start, kRel);
    obj->stats[QIV_STAT_OPEN_START] = static_cast<uint32_t>(open_start / 1000000);
    obj->sub_kind_shown.store(0, kRel);
    qiv_sub_reset_display();
    obj->presented_fps.store(0, kRel);
    // These presentation counters are library-wide, not part of the instance.
    qiv_present_start.store(0, kRel);
    qiv_present_elapsed.store(0, kRel);
    qiv_present_last_time.store(0, kRel);
    qiv_present_count.store(0, kRel);
    close_record_clear();
    qiv_close_record_set_int(QIV_CLOSE_OFF_PRESENT, 1);
    // Until closing this field holds the low 32 bits of the start time in microseconds;
    // finish_close_record then replaces it with the seconds played.
    qiv_close_record_set_int(QIV_CLOSE_OFF_CLOCK, static_cast<int32_t>(static_cast<uint32_t>(open_start)));
    return open_start;
}

// The input did not open: the instance stops with result 518.
void fail_open(tagDecObj* obj, void* dec) {
    // The mutex keeps out entry points that use the decoder or the stream. The decoder pointer
    // stays set: release_media destroys it at closing, and until then do_open refuses another
    // open.
    qiv_mutex_lock(obj->mutex);
    qiv_dec_close(dec);
    obj->stream.store(nullptr, kRel);
    qiv_mutex_unlock(obj->mutex);
    // The state is set before the event, so a callback that asks for it already sees the stopped
    // instance.
    qiv_set_state(obj, QIV_STATE_STOPPED);
    obj->pending_code.store(QIV_CODE_OPEN_FAILED, kRel);
    qiv_call_event(obj, QIV_EVT_OPEN, QIV_CODE_OPEN_FAILED);
}

// The stream layer's stream of the URL, when it has one.
qiv_stream* take_stream(tagDecObj* obj, int64_t open_start) {
    // Null when the stream layer does not know the URL; the open time is then not recorded, and
    // qiv_core_buffered_percent looks for the stream again later.
    qiv_stream* stream = qiv_io_find(obj->url);
    if (stream) {
        obj->stream.store(stream, kRel);
        obj->stats[QIV_STAT_OPEN_TIME] = static_cast<uint32_t>(whole_seconds_since(open_start));
        obj->stats[QIV_STAT_LAST] = 0;
    }
    return stream;
}

// The buffering hooks go into the hardware backend or the stream.
void install_buffering_hooks(tagDecObj* obj, void* dec, qiv_stream* stream, int32_t backend_kind) {
    if (backend_kind == QIV_DEC_KIND_HW_H264) {
        if (qiv_dec_get_input_kind(dec) == 0 && stream) {
            const int64_t size = qiv_io_size(stream);
            // True from 80 percent of the file on, written without a division: size 1000 and
            // position 800 give 4000 >= 4000, and the decoder is sent back to the start.
            if (size > 0 && qiv_io_get_read_pos(stream) * 5 >= size * 4) qiv_dec_seek(dec, 0);
        }
        // The hardware backend calls the hooks with the decoder as object, the stream layer with
        // the stream, which is why find_by_object compares with both.
        qiv_dec_set_buffering_enter_hook(dec, qiv_buffering_enter, &obj->buffering_hook_word);
        qiv_dec_set_buffering_leave_hook(dec, qiv_buffering_leave, nullptr);
    } else if (stream) {
        qiv_io_set_buffering_hooks(stream, qiv_buffering_enter, &obj->buffering_hook_word, qiv_buffering_leave,
                                   nullptr);
    }
}

// The output picture type: the backend's, RGBA for a width below 1024 that
// is not a multiple of 8.
void choose_output_type(void* dec) {
    int32_t out_type = qiv_dec_get_output_format(dec);
    const int32_t width = qiv_dec_get_width(dec);
    // A width of 854 leaves 6 when divided by 8 and gets type 8; 640 divides evenly and 1366 is
    // wide enough, so both keep the backend's type.
    if (width < 1024 && width % 8 != 0) out_type = 8;
    qiv_output_pix_fmt.store(out_type, kRel);
    qiv_dec_set_output_format(dec, out_type);
}

// The video pair with a video stream, the audio pair with a sound stream, the
// subtitle thread with video.
void start_workers(tagDecObj* obj, void* dec) {
    // An index left at -1 means that there is no such stream. The workers not started keep a null
    // handle, which the rest of this code reads as nobody to post to, flush or join.
    int32_t vi = -1, ai = -1, si = -1;
    qiv_dec_get_stream_indices(dec, &vi, &ai, &si);
    if (vi >= 0) {
        obj->thread_video_decode = qiv_thread_start(qiv_video_decode_thread, obj);
        obj->thread_video_render = qiv_thread_start(qiv_video_render_thread, obj);
    }
    if (ai >= 0) {
        obj->thread_audio_decode = qiv_thread_start(qiv_audio_decode_thread, obj);
        obj->thread_audio_render = qiv_thread_start(qiv_audio_render_thread, obj);
    }
    if (vi >= 0) {
        // Under the instance mutex: the subtitle entry points look at the
        // subtitle mutex while holding it.
        qiv_mutex_lock(obj->mutex);
        obj->sub_mutex = qiv_mutex_create();
        if (obj->sub_mutex) obj->thread_sub = qiv_thread_start(qiv_sub_thread, obj);
        qiv_mutex_unlock(obj->mutex);
        obj->no_video.store(0, kRel);
    } else {
        obj->no_video.store(1, kRel);
    }
}

// Opening (command 2).
void do_open(tagDecObj* obj, const char* url_arg) {
    // An instance opens once: a further open would run a second decoder and
    // a second set of worker threads on the same queues.
    if (!url_arg || obj->decoder.load(kAcq)) return;
    take_url(obj, url_arg);
    void* dec = qiv_dec_create(container_kind(obj->url), obj->url, obj);
    if (!dec) return;  // dropped without an event
    // From here on a second open command is refused, even if opening the input fails below.
    obj->decoder.store(dec, kRel);
    const int64_t open_start = begin_open(obj);
    if (!qiv_dec_open_input(dec, 0, 0)) {
        fail_open(obj, dec);
        return;
    }
    // An input with a refused sound codec ends just like one that did not open, with the same
    // result code.
    if (qiv_refused_audio_codecs.load(kAcq) != 0 && qiv_sw_is_refusable_audio(qiv_dec_get_audio_codec(dec))) {
        fail_open(obj, dec);
        return;
    }
    qiv_stream* stream = take_stream(obj, open_start);
    const int32_t backend_kind = qiv_dec_get_kind(dec);
    install_buffering_hooks(obj, dec, stream, backend_kind);
    // The type is settled before start_workers, so the decoding and rendering threads find it from
    // their first picture on.
    choose_output_type(dec);
    obj->pending_code.store(0, kRel);
    // Called before any worker exists and while the state is still opening; the opened state
    // follows as the last step.
    qiv_call_event(obj, QIV_EVT_OPEN, 0);
    start_workers(obj, dec);
    obj->hw_h264.store(backend_kind == QIV_DEC_KIND_HW_H264 ? 1 : 0, kRel);
    obj->prev_state.store(obj->state.load(kAcq), kRel);
    qiv_set_state(obj, QIV_STATE_OPENED);
}

// Play (command 4): the effect is applied again; from pause the clock moves on
// by the paused time, from elsewhere the next picture or chunk re-bases it.
void do_play(tagDecObj* obj) {
    obj->pending_code.store(0, kRel);
    qiv_call_event(obj, QIV_EVT_PLAY, 0);
    if (obj->thread_video_render) {
        // Marked first, so that the values in the instance are the current ones when the renderer
        // takes the order.
        qiv_effect_mark_applied(obj, 1, 0);
        qiv_post_worker(obj, obj->q_vrdr_cmd, QIV_WORKER_EFFECT);
    }
    if (obj->thread_audio_render) {
        qiv_effect_mark_applied(obj, 0, 1);
        qiv_post_worker(obj, obj->q_ardr_cmd, QIV_WORKER_EFFECT);
    }
    // A repeated play ends here: the application got its event and the effect was sent again, but
    // the clock stays untouched.
    if (obj->state.load(kAcq) == QIV_STATE_PLAYING) return;
    // Looks at the command directly before this one. Paused at 10 s and resumed at 14 s, the base
    // moves on by 4 s; after any other command in between, the re-basing branch is taken.
    if (obj->prev_command == QIV_CMD_PAUSE) {
        const int64_t now = now_us();
        obj->resume_time.store(now, kRel);
        const int64_t paused = now - obj->pause_start.load(kAcq);
        if (paused > 0) {
            obj->clock_base.fetch_add(paused, std::memory_order_acq_rel);
            // Subtracted again by finish_close_record, so that pauses do not count as time played.
            obj->paused_total.fetch_add(paused, std::memory_order_acq_rel);
        }
    } else {
        obj->clock_rebase.store(1, kRel);
    }
    obj->prev_state.store(obj->state.load(kAcq), kRel);
    qiv_set_state(obj, QIV_STATE_PLAYING);
    obj->ended.store(0, kRel);
}

void do_pause(tagDecObj* obj) {
    obj->pending_code.store(0, kRel);
    qiv_call_event(obj, QIV_EVT_PAUSE, 0);
    // A second pause keeps the first start time, so that the whole pause is counted on resuming.
    if (obj->state.load(kAcq) != QIV_STATE_PAUSED) {
        obj->pause_start.store(now_us(), kRel);
        qiv_set_state(obj, QIV_STATE_PAUSED);
    }
}

// Seek (command 6): the target clamped into the media, the clock set on it;
// the seeking state does the rest.
void do_seek(tagDecObj* obj, intptr_t argument) {
    obj->pending_code.store(0, kRel);
    qiv_call_event(obj, QIV_EVT_SEEK, 0);
    void* dec = obj->decoder.load(kAcq);
    if (!dec) return;
    int64_t target = static_cast<int32_t>(argument);
    const int64_t duration = qiv_dec_get_duration(dec);
    if (target < 0) target = 0;
    // With an unknown duration of 0 the target becomes 0.
    if (target > duration) target = duration;
    obj->seek_target.store(target, kRel);
    // Sets the base so that the present time minus the base equals the target: for 90 s it lies
    // 90000000 us in the past.
    obj->clock_base.store(now_us() - target * 1000000, kRel);
    qiv_dec_control(dec, QIV_CTRL_SEEK_OR_CLOSE, 0);
    // Remembered so that a seek made in pause comes back to pause.
    obj->state_after_seek.store(obj->state.load(kAcq), kRel);
    obj->prev_state.store(obj->state.load(kAcq), kRel);
    qiv_set_state(obj, QIV_STATE_SEEKING);
    obj->ended.store(0, kRel);
}

void do_command(tagDecObj* obj, qiv_command* cmd) {
    const int32_t c = cmd->command;
    // Makes the next turn tell the workers. Effect and audio reopen orders leave the play state
    // alone and go directly to the renderers.
    if (c != QIV_CMD_EFFECT && c != QIV_CMD_REOPEN_AUDIO) obj->state_changed.store(1, kRel);
    // do_play needs the command before the current one, so the old value is moved over before it
    // is overwritten.
    obj->prev_command = obj->cur_command;
    obj->cur_command = c;
    switch (c) {
        case QIV_CMD_OPEN:
            do_open(obj, reinterpret_cast<const char*>(cmd->argument));
            break;
        case QIV_CMD_CLOSE:
            obj->prev_state.store(obj->state.load(kAcq), kRel);
            // Only the state is set; qiv_main_thread reads it in the same pass and runs closing().
            qiv_set_state(obj, QIV_STATE_CLOSING);
            break;
        case QIV_CMD_PLAY:
            do_play(obj);
            break;
        case QIV_CMD_PAUSE:
            do_pause(obj);
            break;
        case QIV_CMD_SEEK:
            do_seek(obj, cmd->argument);
            break;
        case QIV_CMD_STOP:
            obj->pending_code.store(0, kRel);
            qiv_call_event(obj, QIV_EVT_STOP, 0);
            qiv_set_state(obj, QIV_STATE_STOPPED);
            break;
        case QIV_CMD_EFFECT:
            if (obj->thread_video_render) qiv_post_worker(obj, obj->q_vrdr_cmd, QIV_WORKER_EFFECT);
            if (obj->thread_audio_render) qiv_post_worker(obj, obj->q_ardr_cmd, QIV_WORKER_EFFECT);
            break;
        case QIV_CMD_REOPEN_AUDIO:
            if (obj->thread_audio_render) qiv_post_worker(obj, obj->q_ardr_cmd, QIV_WORKER_REOPEN_AUDIO);
            break;
        default:
            break;
    }
}

// Locks per look and not around the waiting loop, so that other threads can use the instance
// between two looks.
int32_t percent_locked(tagDecObj* obj) {
    qiv_mutex_lock(obj->mutex);
    const int32_t p = qiv_core_buffered_percent(obj);
    qiv_mutex_unlock(obj->mutex);
    return p;
}

// Playing and buffering (states 4 and 12): one turn.
void play_turn(tagDecObj* obj) {
    // Reads packets at most once per turn and then returns, so that the main loop can take
    // commands in between.
    void* dec = obj->decoder.load(kAcq);
    if (obj->state_changed.load(kAcq)) qiv_broadcast_state(obj, obj->state.load(kAcq));
    if (!dec) {
        wait_main(obj, QIV_WAIT_FOREVER);
        return;
    }
    qiv_dec_control(dec, QIV_CTRL_PLAY_TICK, 0);

    // Holds until the flag falls, which happens once per instance: the main thread sets it at its
    // start, and no packet is read before it is cleared.
    if (obj->initial_buffering.load(kAcq)) {
        qiv_mutex_lock(obj->mutex);
        qiv_core_buffered_time(obj, 1);
        qiv_mutex_unlock(obj->mutex);
        // Set anew because time has passed since the open; play is to begin at the position asked
        // for, or at 0.
        obj->clock_base.store(now_us() - obj->seek_request.load(kAcq) * 1000000, kRel);
        int32_t zero = 0;
        // Taken once for both hooks: the stream may be found while waiting, and the decoder passed
        // here would still identify the instance.
        void* object = buffering_object(obj);
        qiv_buffering_enter(object, &zero, &obj->buffering_hook_word);
        // The stream fills at the network's pace: its percentage is looked
        // at every 5 ms, and a close (which clears the flag) wakes the wait.
        while (obj->initial_buffering.load(kAcq)) {
            if (percent_locked(obj) > 99) {
                obj->initial_buffering.store(0, kRel);
                break;
            }
            qiv_signal_wait(obj->wake_main, kBufferingLookUs);
        }
        qiv_buffering_leave(object);
    }

    const int32_t state = obj->state.load(kAcq);
    // The software path leaves buffering by counting packets; the hardware backend calls the leave
    // hook itself.
    if (state == QIV_STATE_BUFFERING && !obj->hw_h264.load(kAcq) && qiv_queue_count(obj->q_video_pkt) > 150)
        qiv_buffering_leave(buffering_object(obj));

    if (!obj->hw_h264.load(kAcq) && packet_queues_full(obj)) {
        wait_main(obj, QIV_WAIT_FOREVER);  // a decoder's pop makes room
        return;
    }
    const int32_t rc = qiv_dec_read_packet(dec, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt);
    qiv_stream* stream = obj->stream.load(kAcq);
    // 0 means that reading goes on. A stream in error is treated the same way, so that a broken
    // connection is not taken for the end of the media.
    if (rc == 0 || (stream && qiv_io_in_error(stream))) {
        // Buffering that was switched off by a seek is allowed again once enough packets have
        // gathered.
        if (obj->hw_h264.load(kAcq) || qiv_queue_count(obj->q_video_pkt) > 30) obj->buffering_allowed.store(1, kRel);
        return;
    }
    // Nothing more can be read, so waiting for a fuller queue would never end; what is queued gets
    // played.
    if (obj->state.load(kAcq) == QIV_STATE_BUFFERING) {
        qiv_buffering_leave(buffering_object(obj));
        return;
    }
    if (obj->state.load(kAcq) != QIV_STATE_PLAYING) return;
    const bool has_sound = obj->thread_audio_render != nullptr;
    const bool has_video = !obj->no_video.load(kAcq);
    // Sound is finished only when the packets, the decoded chunks and the output's own queue are
    // all empty; otherwise the last part would be cut off.
    const bool sound_drained =
        qiv_queue_is_empty(obj->q_audio_pkt) && qiv_queue_is_empty(obj->q_chunks) && obj->audio_queued.load(kAcq) == 0;
    const bool pictures_drained = qiv_queue_is_empty(obj->q_video_pkt) && qiv_queue_is_empty(obj->q_pictures);
    bool ended;
    // While sound still aligns on the pictures after a seek, empty picture queues end play too,
    // since no picture is left to align on.
    if (has_sound)
        ended = sound_drained || (pictures_drained && obj->align_after_seek.load(kAcq) && has_video);
    else
        ended = pictures_drained;  // without sound only the pictures can tell the end
    if (!ended) {
        wait_main(obj, kDrainLookUs);  // the audio output drains at its own pace
        return;
    }
    obj->ended.store(1, kRel);
    obj->prev_state.store(obj->state.load(kAcq), kRel);
    qiv_set_state(obj, QIV_STATE_STOPPED);
    // Lets stopped_turn flush the workers and pass the stopped state on, as it would after a stop
    // command.
    obj->state_changed.store(1, kRel);
    obj->pending_code.store(0, kRel);
    qiv_call_event(obj, QIV_EVT_EOF, 0);
}

void paused_turn(tagDecObj* obj) {
    void* dec = obj->decoder.load(kAcq);
    if (obj->state_changed.load(kAcq)) qiv_broadcast_state(obj, obj->state.load(kAcq));
    if (dec) qiv_dec_control(dec, QIV_CTRL_PLAY_TICK, 0);
    // After a seek in pause packets are still read, one call per pass, until the first picture of
    // the new position has cleared the flag. Otherwise the old picture would stay on screen.
    if (dec && obj->first_frame_after_seek.load(kAcq) && obj->thread_video_render && !packet_queues_full(obj)) {
        if (qiv_dec_read_packet(dec, obj->q_video_pkt, obj->q_audio_pkt, obj->q_sub_pkt) == 0) return;
    }
    // The hardware backend keeps its own pace through the play ticks.
    wait_main(obj, obj->hw_h264.load(kAcq) ? kHardwareTickUs : QIV_WAIT_FOREVER);
}

void stopped_turn(tagDecObj* obj) {
    // Done once per change: the flush empties the workers, then they learn the state. After that
    // the thread sleeps, still ready for a play, seek or close command.
    if (obj->state_changed.load(kAcq)) {
        qiv_broadcast_state(obj, QIV_WORKER_FLUSH);
        qiv_flush_workers(obj);
        qiv_broadcast_state(obj, obj->state.load(kAcq));
        obj->state_changed.store(0, kRel);
    }
    wait_main(obj, QIV_WAIT_FOREVER);
}

void seeking_turn(tagDecObj* obj) {
    // The workers are flushed before the decoder moves, so packets from the old position cannot
    // mix with those read after it.
    qiv_broadcast_state(obj, QIV_WORKER_FLUSH);
    qiv_flush_workers(obj);
    qiv_broadcast_state(obj, QIV_STATE_SEEKING);

    qiv_mutex_lock(obj->mutex);
    qiv_stream* stream = obj->stream.load(kAcq);
    if (stream) qiv_io_set_fetch_size(stream, 16384);
    qiv_mutex_unlock(obj->mutex);
    // Marks the next buffering as caused by the seek, so that it is booked under the seek figures.
    obj->seek_clock.store(now_us(), kRel);
    obj->stats[QIV_STAT_SEEKS]++;
    // Keeps the gap across a seek out of the count of bufferings that follow each other closely.
    obj->last_buffering_end.store(0, kRel);

    void* dec = obj->decoder.load(kAcq);
    if (dec) qiv_dec_seek(dec, obj->seek_target.load(kAcq));

    if (!obj->initial_buffering.load(kAcq)) {
        if (!stream) {
            obj->buffering_allowed.store(1, kRel);
        } else {
            const int64_t size = qiv_io_size(stream);
            const int64_t end = qiv_io_get_data_end(stream);
            const int64_t pos = qiv_io_get_read_pos(stream);
            // Buffering is allowed only if data is still missing and the read position is within
            // 0.5 percent of the file size of the data's end. With 200 MB in total and 50 MB
            // loaded the margin is 1 MB: position 49.5 MB allows it, 30 MB does not.
            obj->buffering_allowed.store(end < size && pos + size / 200 > end ? 1 : 0, kRel);
        }
    }
    if (stream) qiv_io_seek_done(stream);
    // The decoder may land beside the target, so the next picture or chunk sets the clock from its
    // own time.
    obj->clock_rebase.store(1, kRel);
    // Only sound aligns on the pictures after a seek (and ends the alignment):
    // pictures without sound are paced by the clock at once.
    obj->align_after_seek.store(obj->thread_audio_decode != nullptr ? 1 : 0, kRel);
    obj->first_audio_time.store(0, kRel);
    obj->first_video_time.store(0, kRel);
    obj->align_reserved.store(0, kRel);

    int32_t back = obj->state_after_seek.load(kAcq);
    // A seek from a stopped or merely opened instance starts play, and one made while seeking does
    // too; paused stays paused.
    if (back == QIV_STATE_OPENED || back == QIV_STATE_STOPPED || back == QIV_STATE_SEEKING) back = QIV_STATE_PLAYING;
    obj->prev_state.store(QIV_STATE_SEEKING, kRel);
    qiv_set_state(obj, back);
    qiv_broadcast_state(obj, back);

    obj->first_frame_after_seek.store(1, kRel);
    // Stands in as the position until the first picture after the seek brings its own time.
    obj->video_clock.store(obj->seek_request.load(kAcq) * 1000000, kRel);
    obj->seeks_performed.fetch_add(1, std::memory_order_acq_rel);
    obj->seek_requested.store(0, kRel);
    obj->render_ack_request.store(0, kRel);
    obj->rendering_on.store(1, kRel);
}

// Takes the handle by reference and nulls it, so a second call does nothing.
void join_worker(qiv_thread*& t) {
    if (t) {
        qiv_thread_join(t, nullptr);
        t = nullptr;
    }
}

// ---- the steps of closing (state 14) ----

// The workers flush and end; the application hears that closing begins; the
// play statistics go out; every worker is joined.
void stop_workers(tagDecObj* obj) {
    qiv_broadcast_state(obj, QIV_WORKER_FLUSH);
    qiv_flush_workers(obj);
    qiv_broadcast_state(obj, QIV_STATE_CLOSING);
    // The code passed here also lands in last_callback_code, where report_close picks it up as the
    // result unless a later callback replaces it.
    qiv_call_event(obj, QIV_EVT_BEFORE_CLOSE, obj->pending_code.load(kAcq));
    obj->close_code.store(0, kRel);
    obj->stats[QIV_STAT_PLAY_DURATION] = static_cast<uint32_t>(whole_seconds_since(obj->open_start.load(kAcq)));
    qiv_report_play_statistics(obj, obj->decoder.load(kAcq));
    // qiv_find_subtitle_files writes the search handle under the instance mutex.
    qiv_mutex_lock(obj->mutex);
    // The handle is moved out under the mutex but joined after unlocking, so that the wait does
    // not block others who need the mutex.
    qiv_thread* search = obj->thread_sub_search;
    obj->thread_sub_search = nullptr;
    qiv_mutex_unlock(obj->mutex);
    join_worker(search);
    join_worker(obj->thread_sub);
    join_worker(obj->thread_video_decode);
    join_worker(obj->thread_video_render);
    join_worker(obj->thread_audio_decode);
    join_worker(obj->thread_audio_render);
}

// Fills the close record's closing fields (instance mutex held).
void finish_close_record(tagDecObj* obj, void* dec, int32_t code) {
    qiv_close_record_set_int(QIV_CLOSE_OFF_RESULT, code);
    qiv_close_record_set_int(QIV_CLOSE_OFF_DURATION, static_cast<int32_t>(qiv_dec_get_duration(dec)));
    qiv_close_record_set_int(QIV_CLOSE_OFF_POSITION, static_cast<int32_t>(obj->video_clock.load(kAcq) / 1000000));
    // Opened 100 s ago with 30 s in pause gives 70. Time spent opening and buffering is included.
    int64_t played = now_us() - obj->open_start.load(kAcq) - obj->paused_total.load(kAcq);
    if (played < 0) played = 0;
    qiv_close_record_set_int(QIV_CLOSE_OFF_CLOCK, static_cast<int32_t>(played / 1000000));
    // The format is recorded only for a session that ended with an error; otherwise the field
    // stays blank from begin_open.
    if (code != 0) {
        const char* dot = std::strrchr(obj->url, '.');
        qiv_close_record_set_text(QIV_CLOSE_OFF_FORMAT, QIV_CLOSE_LEN_FORMAT, dot ? dot + 1 : "");
    }
}

// The stream gets the statistics block, the engine the play statistics, the
// application the close record (outside the instance mutex, so that the
// callee may call the getters).
void report_close(tagDecObj* obj) {
    bool notify = false;
    qiv_mutex_lock(obj->mutex);
    qiv_stream* stream = obj->stream.load(kAcq);
    if (stream) qiv_io_set_report_info(stream, obj->stats, static_cast<int32_t>(sizeof obj->stats));
    void* dec = obj->decoder.load(kAcq);
    if (dec) {
        // Usually the pending code that the before-close event stored a moment ago, so a failed
        // open or stream shows up here.
        const int32_t code = obj->last_callback_code.load(kAcq);
        obj->close_code.store(code, kRel);
        qiv_report_play_statistics(obj, dec);
        finish_close_record(obj, dec, code);
        notify = qiv_find_instance(obj->id.load(kAcq)) == obj && obj->renders[QIV_RDR_NOTIFY].fn.load(kAcq);
    }
    qiv_mutex_unlock(obj->mutex);
    if (notify) qiv_call_render(obj, QIV_RDR_NOTIFY, qiv_close_record);
}

// The decoder, the loaded subtitles, the open request and the stream go.
void release_media(tagDecObj* obj) {
    // Entry points reach the decoder and the stream under this mutex. Destroying and nulling them
    // in one locked step means that they see either a working decoder or none.
    qiv_mutex_lock(obj->mutex);
    void* dec = obj->decoder.load(kAcq);
    if (dec) {
        qiv_dec_close(dec);
        qiv_dec_destroy(dec);
        obj->decoder.store(nullptr, kRel);
    }
    qiv_sub_reset_instance(obj);
    std::memset(obj->load_param, 0, sizeof obj->load_param);
    obj->stream.store(nullptr, kRel);
    qiv_mutex_unlock(obj->mutex);
}

// The queues and locks go, the state becomes 16, the application hears the
// close, and the slot is freed; the main thread is left to be joined.
void free_instance(tagDecObj* obj) {
    destroy_queues(obj);
    {
        // With q_main nulled under the table lock, qiv_post_command finds either a working queue
        // or none and then frees its command itself.
        std::lock_guard<std::mutex> g(g_table_lock);
        drain_commands(obj->q_main);
        qiv_queue_destroy(obj->q_main);
        obj->q_main = nullptr;
        obj->prev_state.store(obj->state.load(kAcq), kRel);
        qiv_set_state(obj, QIV_STATE_CLOSED);
        // Waits for a caller that got the mutex from qiv_lock_instance earlier. No new one can
        // come in, because that function needs the table lock held here.
        qiv_mutex_lock(obj->mutex);  // no getter holds it any more
        qiv_mutex_unlock(obj->mutex);
        qiv_mutex_destroy(obj->mutex);
        obj->mutex = nullptr;
        qiv_mutex_destroy(obj->sub_mutex);
        obj->sub_mutex = nullptr;
    }
    qiv_instance_closed.store(1, kRel);
    qiv_instance_alive.store(0, kRel);

    // Runs with no lock held, so that the callback may call the library. The slot is still filled
    // because the callback's function, user pointer and handle are read from it.
    qiv_call_event(obj, QIV_EVT_CLOSE, obj->pending_code.load(kAcq));

    qiv_thread* self = nullptr;
    {
        std::lock_guard<std::mutex> g(g_table_lock);
        // Copied out before clear_slot wipes it.
        self = obj->thread_main;
        qiv_mutex_destroy(obj->post_mutex);
        qiv_signals_destroy(obj);
        clear_slot(obj);
    }
    // From here on obj must not be touched: the slot is free, and a new instance may already be
    // using it.
    qiv_change_notify();  // the slot is free
    if (self) {
        std::lock_guard<std::mutex> g(g_reap_lock);
        g_reap.push_back(self);
    }
}

void closing(tagDecObj* obj) {
    // The order matters: the workers must be gone before the decoder is destroyed, the reports
    // still need the decoder, and the queues and locks go last.
    stop_workers(obj);
    report_close(obj);
    release_media(obj);
    free_instance(obj);
}

}  // namespace

void* qiv_main_thread(void* arg) {
    auto* obj = static_cast<tagDecObj*>(arg);
    obj->initial_buffering.store(1, kRel);
    obj->buffering_allowed.store(1, kRel);
    obj->render_ack_request.store(0, kRel);
    obj->rendering_on.store(1, kRel);
    qiv_audio_setup();
    // A first value for an instance that is closed without an open; begin_open replaces it.
    obj->open_start.store(now_us(), kRel);
    obj->clock_rebase.store(1, kRel);
    {
        // Wait until the creator has stored this thread's handle.
        std::lock_guard<std::mutex> g(g_table_lock);
    }
    for (;;) {
        auto* cmd = static_cast<qiv_command*>(qiv_queue_pop(obj->q_main));
        // Of several seeks queued directly one after another only the last is carried out: 10, 20
        // and 30 give one seek to 30. Seeks with another command between them all run. Skipped
        // ones still count as performed.
        while (cmd && cmd->command == QIV_CMD_SEEK) {
            auto* next = static_cast<qiv_command*>(qiv_queue_peek(obj->q_main));
            if (!next || next->command != QIV_CMD_SEEK) break;
            free_command(cmd);
            obj->seeks_performed.fetch_add(1, std::memory_order_acq_rel);
            obj->seek_requested.store(0, kRel);
            cmd = static_cast<qiv_command*>(qiv_queue_pop(obj->q_main));
        }
        if (cmd) {
            do_command(obj, cmd);
            // Frees an open command's URL too; do_open has copied it into the instance by then.
            free_command(cmd);
        }
        // Read after the command has run, so that its new state takes effect in the same pass.
        switch (obj->state.load(kAcq)) {
            case QIV_STATE_OPENED:
                wait_main(obj, QIV_WAIT_FOREVER);
                break;
            case QIV_STATE_PLAYING:
            case QIV_STATE_BUFFERING:
                play_turn(obj);
                break;
            case QIV_STATE_PAUSED:
                paused_turn(obj);
                break;
            case QIV_STATE_STOPPED:
                stopped_turn(obj);
                break;
            case QIV_STATE_CLOSING:
                closing(obj);
                // Returns at once, since closing() has given the slot back and the loop must not
                // read obj again.
                return nullptr;
            case QIV_STATE_SEEKING:
                seeking_turn(obj);
                break;
            default:
                // Before the first command the thread waits for one.
                if (!cmd) wait_main(obj, QIV_WAIT_FOREVER);
                break;
        }
    }
}
