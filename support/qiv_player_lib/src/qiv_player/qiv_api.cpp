// The player library's public entry points.

#include "qiv_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qiv_decoder/qiv_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_gmt.h"
#include "qiv_player/qiv_io.h"
#include "qiv_sub/qiv_sub_manager.h"

namespace {

// Microseconds in a second. It turns the clocks into whole seconds and also bounds the "clock
// still near zero" test in qiv_get_current_pos.
constexpr int64_t kMicro = 1000000;
// The waits of the entry points end when what they wait for happens, when the
// thread or instance they wait for goes away, and in any case after these
// limits, so that an instance torn down meanwhile cannot hang the caller.
constexpr int64_t kRenderWaitUs = 3000000;     // switching video rendering
constexpr int64_t kCloseRoomWaitUs = 2000000;  // room in the command queue for a close
constexpr int64_t kSearchWaitUs = 5000000;     // a previous subtitle search to end
constexpr int64_t kLongMediaSeconds = 60;

// Runs `fn` on the instance with its mutex held; false for a bad handle.
template <typename Fn>
bool with_locked(int32_t handle, Fn fn) {
    // The result only says whether the handle was good. A callback that finds no decoder or stream
    // still yields true, so callers that care record that in a captured variable. The callback
    // runs with the mutex held and should stay short.
    tagDecObj* obj = qiv_lock_instance(handle);
    if (obj == nullptr) return false;
    fn(obj);
    qiv_unlock_instance(obj);
    return true;
}

// Every command of the API is posted under this lock, so that callers on
// several threads cannot fill the main queue between a close's look for room
// and its post.
std::mutex g_post_lock;

// Posts a command. A full main queue drops what is posted to it; a lost close
// would leave the instance alive for good (and no other could be created), so
// a close first waits a little for room. The queue lives until a close has
// been taken, which the state shows.
int32_t post(int32_t handle, int32_t command, intptr_t argument, bool wait_for_room = false) {
    // The lock is kept during the wait for room as well, so while a close waits, up to two
    // seconds, other API commands queue behind it and cannot take the place that comes free.
    std::lock_guard<std::mutex> lock(g_post_lock);
    tagDecObj* obj = qiv_find_instance(handle);
    if (wait_for_room && obj != nullptr) {
        // The main thread's pops from a full queue notify.
        qiv_change_wait(
            [&] {
                const int32_t st = obj->state.load(std::memory_order_acquire);
                // The wait ends when the slot has changed hands, when a close is already under way
                // or when the queue has room. The state is tested before the queue, so the queue
                // is not touched once the instance is closing or closed.
                return obj->id.load(std::memory_order_acquire) != handle || st == QIV_STATE_CLOSING ||
                       st == QIV_STATE_CLOSED || qiv_queue_is_full(obj->q_main) == 0;
            },
            kCloseRoomWaitUs);
    }
    // Reached after a timed-out wait too, so the post itself decides the result, and it looks the
    // handle up again.
    return qiv_post_command(handle, command, argument);
}

int32_t post_remembered(int32_t handle, int32_t command) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    int32_t r = post(handle, command, 0);
    // Stored only after a successful post, so a refused command leaves the previous one
    // remembered.
    if (r == QIV_OK) obj->last_api_command.store(command, std::memory_order_release);
    return r;
}

// The stream of the instance, looked up by its URL when none is known yet.
// Called with the instance mutex held.
qiv_stream* instance_stream(tagDecObj* obj) {
    qiv_stream* stream = obj->stream.load(std::memory_order_acquire);
    if (stream == nullptr) {
        char url[QIV_URL_SIZE];
        // The URL is copied and ended by force, so the search gets a terminated string whatever
        // the instance holds. A failed search is not remembered: the next call looks again, and
        // finds a stream that was registered in the meantime.
        memcpy(url, obj->url, sizeof url);
        url[sizeof url - 1] = '\0';
        stream = qiv_io_find(url);
        if (stream != nullptr) obj->stream.store(stream, std::memory_order_release);
    }
    return stream;
}

// Reads one of the decoder's 32-bit values under the instance mutex; the
// output is left unchanged without a decoder.
int32_t decoder_value(int32_t handle, int32_t* out, int32_t (*getter)(void*)) {
    if (out == nullptr) return QIV_ERR_BAD;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        void* dec = obj->decoder.load(std::memory_order_acquire);
        if (dec != nullptr) *out = getter(dec);
    });
    // QIV_OK also comes back when there is no decoder yet, so a caller that must tell this apart
    // has to preset its output, for example to 0 or -1.
    return ok ? QIV_OK : QIV_ERR_BAD;
}

bool render_thread_running(tagDecObj* obj) {
    // The field is a plain pointer that other code can change while it is read here. The atomic
    // reference makes this one load atomic without changing the field's type.
    return std::atomic_ref<qiv_thread*>(obj->thread_video_render).load(std::memory_order_acquire) != nullptr;
}

// Waits while `busy` holds and the slot still holds `id`; the instance's
// threads notify the changes.
template <typename Busy>
void wait_while(tagDecObj* obj, int32_t id, Busy busy) {
    // Whether the condition ended or the three seconds ran out is not reported, so callers must
    // cope with `busy` still holding afterwards.
    qiv_change_wait([&] { return obj->id.load(std::memory_order_acquire) != id || !busy(); }, kRenderWaitUs);
}

// Wakes the instance's video render thread (it acknowledges the rendering
// switch at its next turn).
void wake_renderer(int32_t id) {
    tagDecObj* obj = qiv_lock_instance(id);
    // The id is looked up and locked afresh, so an instance that went away since the caller read
    // the slot is simply skipped.
    if (obj == nullptr) return;
    qiv_signal_raise(obj->wake_vrdr);
    qiv_unlock_instance(obj);
}

}  // namespace

// ------------------------------------------------------------------ library --

int32_t qiv_set_option(int32_t) { return 1; }

int32_t qiv_gmt_init() { return qiv_gmt_start(); }

void qiv_gmt_uninit() {
    qiv_gmt_worker* worker = qiv_gmt_get_worker();
    if (worker != nullptr) qiv_gmt_stop(worker, 1);
}

int32_t qiv_set_play_effect(const tagPlayEffect* effect) {
    if (effect == nullptr) return QIV_ERR_BAD;
    // The effect is kept library-wide before any command goes out, so it is also set when no
    // instance exists.
    qiv_effect_set(effect);
    for (auto& slot : qiv_instances) {
        int32_t id = slot.id.load(std::memory_order_acquire);
        if (id != 0) {
            post(id, QIV_CMD_EFFECT, 0);
            // Only the first slot in use gets the command. With ids 0, 7 and 9 in the slots, 7 is
            // told and 9 is not.
            break;
        }
    }
    return QIV_OK;
}

int32_t qiv_reopen_audio_all(int32_t enable) {
    // Zero asks for nothing and still succeeds. Otherwise each slot in use gets the command, and a
    // failed post does not change the answer.
    if (enable == 0) return QIV_OK;
    for (auto& slot : qiv_instances) {
        int32_t id = slot.id.load(std::memory_order_acquire);
        if (id != 0) post(id, QIV_CMD_REOPEN_AUDIO, 0);
    }
    return QIV_OK;
}

// One switch for the whole library, held as 0 or 1 whatever non-zero value was passed in.
std::atomic<int32_t> qiv_refused_audio_codecs{0};

int32_t qiv_set_refused_audio_codecs(int32_t on) {
    qiv_refused_audio_codecs.store(on != 0 ? 1 : 0, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_get_refused_audio_codecs() { return qiv_refused_audio_codecs.load(std::memory_order_acquire); }

int32_t qiv_init_video_rendering(int32_t flag) {
    // Sets only the library-wide value: no slot is switched and no render thread is asked to
    // acknowledge. A later qiv_set_video_rendering with the same value therefore returns at once.
    qiv_video_rendering.store(flag, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_is_video_rendering() { return qiv_video_rendering.load(std::memory_order_acquire); }

int32_t qiv_set_video_rendering(int32_t enable) {
    // The raw values are compared, so going from 1 to 2 is a change and runs the whole "on" path,
    // while repeating the same value does nothing.
    if (enable == qiv_video_rendering.load(std::memory_order_acquire)) return QIV_OK;
    qiv_video_rendering.store(enable, std::memory_order_release);

    // 1. Every slot's switch, and an acknowledgement from each video render thread.
    for (auto& slot : qiv_instances) {
        // The switch is stored before the request, so a render thread that sees the request
        // through an acquire load also sees the new switch. All slots are asked before the first
        // wait, which lets the threads answer side by side.
        slot.rendering_on.store(enable, std::memory_order_release);
        slot.render_ack_request.store(1, std::memory_order_release);
        const int32_t id = slot.id.load(std::memory_order_acquire);
        if (id != 0) wake_renderer(id);
    }
    for (auto& slot : qiv_instances) {
        int32_t id = slot.id.load(std::memory_order_acquire);
        if (id != 0) {
            // An instance without a render thread, or one that is closing or closed, will not
            // acknowledge, so it ends the wait at once instead of using up the time limit.
            wait_while(&slot, id, [&] {
                int32_t st = slot.state.load(std::memory_order_acquire);
                return slot.render_ack_request.load(std::memory_order_acquire) != 0 && render_thread_running(&slot) &&
                       st != QIV_STATE_CLOSING && st != QIV_STATE_CLOSED;
            });
        }
        // Cleared for each slot, also for empty ones and after a timeout, so no old request is
        // left for an instance that takes the slot later.
        slot.render_ack_request.store(0, std::memory_order_release);
    }

    if (enable == 0) {
        // 2. Off: playing instances pause; remember each instance's state.
        for (auto& slot : qiv_instances) {
            int32_t id = slot.id.load(std::memory_order_acquire);
            if (id == 0) continue;
            int32_t st = slot.state.load(std::memory_order_acquire);
            // Taken before the pause below, so a playing instance is remembered as playing
            // although it stays paused while rendering is off. Step 3 relies on this to start it
            // again.
            slot.state_before_rendering_off.store(st, std::memory_order_release);
            if (st == QIV_STATE_PLAYING) {
                qiv_pause(id);
                // The pause is only queued, so the state has to be watched until the main thread
                // has acted on it.
                wait_while(&slot, id, [&] { return slot.state.load(std::memory_order_acquire) == QIV_STATE_PLAYING; });
            }
            // Done for instances that were not playing as well, so a second picture being
            // presented can finish before the call returns.
            wait_while(&slot, id, [&] { return slot.second_present.load(std::memory_order_acquire) != 0; });
        }
        return QIV_OK;
    }

    // 3. On: long media resume where they were, in the state they had.
    for (auto& slot : qiv_instances) {
        int32_t id = slot.id.load(std::memory_order_acquire);
        if (id == 0) continue;
        int32_t st = slot.state.load(std::memory_order_acquire);
        // Instances in other states, such as opening or seeking, are left alone and keep their
        // remembered state.
        if (st != QIV_STATE_PLAYING && st != QIV_STATE_PAUSED) continue;
        int64_t duration = 0;
        // Durations are in seconds: media of 59 seconds are skipped, media of 60 go on. An
        // instance whose decoder is not there yet fails the query and is skipped too.
        if (qiv_get_total_time(id, &duration) != QIV_OK || duration < kLongMediaSeconds) continue;
        int64_t pos = 0;
        // The seek goes to the position just read, and is posted before the play or pause that
        // follows. At position 0 no seek is made.
        if (qiv_get_current_pos(id, &pos) == QIV_OK && pos > 0) qiv_seek(id, pos);
        int32_t remembered = slot.state_before_rendering_off.load(std::memory_order_acquire);
        if (remembered == QIV_STATE_PAUSED) {
            qiv_pause(id);
        } else if (remembered == QIV_STATE_PLAYING) {
            qiv_play(id);
        }
        // Neither playing nor paused, so a later switch-on without a switch-off in between finds
        // nothing to restore and sends no play or pause.
        slot.state_before_rendering_off.store(QIV_STATE_OPENED, std::memory_order_release);
    }
    return QIV_OK;
}

int32_t qiv_get_output_pix_fmt(int32_t* type) {
    // A null output is accepted and the call still succeeds.
    if (type != nullptr) *type = qiv_output_pix_fmt.load(std::memory_order_acquire);
    return QIV_OK;
}

// ------------------------------------------------------- instance commands --

int32_t qiv_open(int32_t handle, const char* url) {
    if (qiv_find_instance(handle) == nullptr || url == nullptr) return QIV_ERR_BAD;
    // A longer URL would be cut and name another file or address.
    if (strnlen(url, QIV_URL_SIZE) >= static_cast<size_t>(QIV_URL_SIZE)) return QIV_ERR_BAD;
    // Undoes what an earlier qiv_close set. The loop below likewise puts the rendering switch back
    // on for all slots, not just for the one being opened.
    qiv_library_closing.store(0, std::memory_order_release);
    for (auto& slot : qiv_instances) {
        slot.rendering_on.store(1, std::memory_order_release);
        slot.render_ack_request.store(0, std::memory_order_release);
    }
    // The command queue carries a single integer, so the URL travels as a pointer. It needs its
    // own heap copy because the caller's string may be gone before the main thread takes the
    // command.
    auto* copy = static_cast<char*>(qiv_calloc(1, QIV_URL_SIZE));
    if (copy == nullptr) return QIV_ERR_BAD;
    strcpy(copy, url);
    return post(handle, QIV_CMD_OPEN, reinterpret_cast<intptr_t>(copy));
}

int32_t qiv_open_request(int32_t handle, const tagLoadParam* request) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || request == nullptr) return QIV_ERR_BAD;
    // The parameter block stays in the instance and must be in place before the open is posted,
    // since the URL built below names only the handle and the block's size.
    memcpy(obj->load_param, request, QIV_LOAD_PARAM_SIZE);
    char url[QIV_URL_SIZE] = {};
    snprintf(url, sizeof url, "%s%ul/%d/", QIV_LOAD_URL_PREFIX, static_cast<unsigned>(handle), QIV_LOAD_PARAM_SIZE);
    return qiv_open(handle, url);
}

int32_t qiv_play(int32_t handle) { return post_remembered(handle, QIV_CMD_PLAY); }
int32_t qiv_pause(int32_t handle) { return post_remembered(handle, QIV_CMD_PAUSE); }
int32_t qiv_reopen_audio(int32_t handle) { return post_remembered(handle, QIV_CMD_REOPEN_AUDIO); }

int32_t qiv_seek(int32_t handle, int64_t seconds) {
    // Commands carry 32-bit targets, so only the low 32 bits are kept. Values up to 2,147,483,647
    // seconds pass unchanged.
    const int32_t target = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    // The decoder and the stream are reached under the instance mutex, which
    // the main thread holds while it tears them down.
    with_locked(handle, [&](tagDecObj* o) {
        void* dec = o->decoder.load(std::memory_order_acquire);
        // The decoder and the stream are told here, on the caller's thread, rather than when the
        // main thread gets to the queued command, which may be some time later.
        if (dec != nullptr) qiv_dec_control(dec, QIV_CTRL_SEEK_OR_CLOSE, 0);
        qiv_stream* stream = o->stream.load(std::memory_order_acquire);
        if (stream != nullptr) qiv_io_hold_reads(stream);
    });
    obj->seek_request.store(target, std::memory_order_release);
    obj->seek_pending.store(1, std::memory_order_release);
    obj->seek_requested.store(1, std::memory_order_release);
    // From here qiv_get_current_pos answers the target. The count covers several seeks in a row:
    // with two requested and one performed, the newest target is still shown even if the pending
    // flag was already cleared.
    obj->seeks_requested.fetch_add(1, std::memory_order_acq_rel);
    return post(handle, QIV_CMD_SEEK, target);
}

int32_t qiv_close(int32_t handle) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    qiv_sub_on_close();
    with_locked(handle, [&](tagDecObj* o) {
        void* dec = o->decoder.load(std::memory_order_acquire);
        if (dec != nullptr) qiv_dec_control(dec, QIV_CTRL_SEEK_OR_CLOSE, 0);
    });
    // Set before the stream is stopped, so a thread whose read ends because of the stop can
    // already see that the instance is closing. It also makes qiv_find_subtitle_files refuse to
    // start another search.
    obj->closing.store(1, std::memory_order_release);
    // Library-wide, and it stays set until the next qiv_open clears it.
    qiv_library_closing.store(1, std::memory_order_release);
    with_locked(handle, [&](tagDecObj* o) {
        qiv_stream* stream = o->stream.load(std::memory_order_acquire);
        if (stream != nullptr) qiv_io_stop(stream);
    });
    obj->initial_buffering.store(0, std::memory_order_release);  // a waiting open gives up
    // The one command posted with the wait for room. Everything above takes effect at once, so the
    // threads can begin to wind down before the main thread takes the close.
    return post(handle, QIV_CMD_CLOSE, 0, true);
}

// --------------------------------------------------- callback registration --

int32_t qiv_set_event_callback(int32_t handle, int32_t index, qiv_event_fn fn, void* user) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || index < 0 || index >= QIV_EVENT_SLOTS) return QIV_ERR_BAD;
    // The user pointer is stored before the function, so a thread that finds a newly filled slot's
    // function through an acquire load also gets the pointer that belongs to it. The render,
    // subtitle and status setters keep the same order.
    obj->events[index].user.store(user, std::memory_order_release);
    obj->events[index].fn.store(fn, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_set_render_callback(int32_t handle, int32_t index, qiv_render_fn fn, void* user) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || index < 0 || index >= QIV_RENDER_SLOTS) return QIV_ERR_BAD;
    // User pointer first here too, for a render thread that may be calling while the slot is being
    // filled.
    obj->renders[index].user.store(user, std::memory_order_release);
    obj->renders[index].fn.store(fn, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_set_subtitle_callback(int32_t handle, int32_t index, qiv_subtitle_fn fn, void* user) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || index < 0 || index >= QIV_SUBTITLE_SLOTS) return QIV_ERR_BAD;
    obj->subtitles[index].user.store(user, std::memory_order_release);
    obj->subtitles[index].fn.store(fn, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_set_status_callback(int32_t handle, qiv_event_fn fn, void* user) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    // There is a single status slot, so a new registration replaces the previous one.
    obj->status_user.store(user, std::memory_order_release);
    obj->status_fn.store(fn, std::memory_order_release);
    return QIV_OK;
}

int32_t qiv_get_render_callback(int32_t handle, int32_t index, qiv_render_fn* fn, void** user) {
    // The index is checked before the handle. A bad index clears both outputs and has its own
    // error code, while a bad handle leaves the outputs as they were. Either output may be null.
    if (index < 0 || index >= QIV_RENDER_SLOTS) {
        if (fn != nullptr) *fn = nullptr;
        if (user != nullptr) *user = nullptr;
        return QIV_ERR_RENDER_SLOT;
    }
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    if (fn != nullptr) *fn = obj->renders[index].fn.load(std::memory_order_acquire);
    if (user != nullptr) *user = obj->renders[index].user.load(std::memory_order_acquire);
    return QIV_OK;
}

// ------------------------------------------------------------------ getters --

int32_t qiv_get_play_state(int32_t handle, int32_t* state) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || state == nullptr) return QIV_ERR_BAD;
    *state = obj->state.load(std::memory_order_acquire);
    return QIV_OK;
}

int32_t qiv_get_old_play_state(int32_t handle, int32_t* state) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || state == nullptr) return QIV_ERR_BAD;
    *state = obj->prev_state.load(std::memory_order_acquire);
    return QIV_OK;
}

// Works out the position in whole seconds. An outstanding seek gives its target, otherwise the
// clock or the last target is used depending on the state, and the end of the media overrides
// both. States not handled below, such as opened, give 0. A null output or bad handle answers
// QIV_ERR_NOT_READY, not QIV_ERR_BAD.
int32_t qiv_get_current_pos(int32_t handle, int64_t* seconds) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (seconds == nullptr) return QIV_ERR_NOT_READY;
    *seconds = 0;
    if (obj == nullptr) return QIV_ERR_NOT_READY;

    const int64_t requested = obj->seek_request.load(std::memory_order_acquire);
    int64_t pos = 0;
    // Until the seek is done the clocks still belong to the old position, so answering from them
    // would make a progress bar jump back. Either sign of an unfinished seek is enough.
    if (obj->seek_pending.load(std::memory_order_acquire) != 0 ||
        obj->seeks_requested.load(std::memory_order_acquire) > obj->seeks_performed.load(std::memory_order_acquire)) {
        pos = requested;
    } else {
        int32_t st = obj->state.load(std::memory_order_acquire);
        if (st == QIV_STATE_PLAYING || st == QIV_STATE_PAUSED || st == QIV_STATE_BUFFERING || st == QIV_STATE_CLOSING) {
            const int64_t audio = obj->audio_clock.load(std::memory_order_acquire);
            // Media without video have no moving video clock, so the sound's clock stands in.
            const int64_t clock = obj->no_video.load(std::memory_order_acquire) != 0
                                      ? audio
                                      : obj->video_clock.load(std::memory_order_acquire);
            // A clock less than a second from zero may just not have started. After a seek to 90
            // with the clock at 0, the answer is 90 instead of 0. For WMAV2 sound the audio clock
            // is used instead: 3,500,000 gives 3.
            if (clock > -kMicro && clock < kMicro) {
                int32_t audio_codec = 0;
                with_locked(handle, [&](tagDecObj* o) {
                    void* dec = o->decoder.load(std::memory_order_acquire);
                    if (dec != nullptr) audio_codec = qiv_dec_get_audio_codec(dec);
                });
                pos = audio_codec == QIV_CODEC_ID_WMAV2 ? audio / kMicro : requested;
            } else {
                // Integer division drops the fraction, so 12,900,000 microseconds gives 12.
                pos = clock / kMicro;
            }
        } else if (st == QIV_STATE_SEEKING) {
            pos = requested;
        }
    }
    // Checked last so that finished media show their full length, even if the last clock value
    // fell a little short. The stored duration is used when there is one, and the decoder is asked
    // only when it is zero or negative.
    if (obj->ended.load(std::memory_order_acquire) != 0) {
        pos = obj->duration.load(std::memory_order_acquire);
        if (pos <= 0) {
            with_locked(handle, [&](tagDecObj* o) {
                void* dec = o->decoder.load(std::memory_order_acquire);
                if (dec != nullptr) pos = qiv_dec_get_duration(dec);
            });
        }
    }
    *seconds = pos;
    return QIV_OK;
}

int32_t qiv_get_total_time(int32_t handle, int64_t* seconds) {
    if (seconds == nullptr) return QIV_ERR_BAD;
    int32_t r = QIV_OK;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        void* dec = obj->decoder.load(std::memory_order_acquire);
        if (dec == nullptr) {
            r = QIV_ERR_NOT_READY;
            return;
        }
        int64_t d = qiv_dec_get_duration(dec);
        // Kept in the instance so that qiv_get_current_pos can answer at the end of the media
        // without asking the decoder. Without a decoder neither this value nor the output is
        // touched.
        obj->duration.store(d, std::memory_order_release);
        *seconds = d;
    });
    return ok ? r : QIV_ERR_BAD;
}

int32_t qiv_get_video_frame_info(int32_t handle, qiv_frame_layout* layout) {
    if (layout == nullptr) return QIV_ERR_BAD;
    int32_t r = QIV_OK;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        void* dec = obj->decoder.load(std::memory_order_acquire);
        // The decoder is asked only when there is one. A missing decoder and a refused layout give
        // the same QIV_ERR_NOT_READY, and only a bad handle gives QIV_ERR_BAD.
        if (dec == nullptr || qiv_dec_get_frame_layout(dec, 0, layout) != 0) r = QIV_ERR_NOT_READY;
    });
    return ok ? r : QIV_ERR_BAD;
}

int32_t qiv_get_movie_width(int32_t handle, int32_t* width) { return decoder_value(handle, width, qiv_dec_get_width); }
int32_t qiv_get_movie_height(int32_t handle, int32_t* height) {
    return decoder_value(handle, height, qiv_dec_get_height);
}
int32_t qiv_get_audio_sample_rate(int32_t handle, int32_t* rate) {
    return decoder_value(handle, rate, qiv_dec_get_sample_rate);
}
int32_t qiv_get_audio_channels(int32_t handle, int32_t* channels) {
    return decoder_value(handle, channels, qiv_dec_get_channels);
}

int32_t qiv_get_download_rate(int32_t handle, int32_t* rate) {
    if (rate == nullptr) return QIV_ERR_BAD;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        // The stream's rate is divided by eight in whole numbers: 8,000 gives 1,000 and anything
        // from 0 to 7 gives 0. An instance without a stream reports 0 and still succeeds.
        qiv_stream* stream = instance_stream(obj);
        *rate = stream != nullptr ? qiv_io_get_rate(stream) / 8 : 0;
    });
    return ok ? QIV_OK : QIV_ERR_BAD;
}

int32_t qiv_get_buffered_percent(int32_t handle, int32_t* percent) {
    if (percent == nullptr) return QIV_ERR_BAD;
    // The core works the figure out under the instance mutex, so the decoder and stream cannot be
    // torn down during the calculation.
    bool ok = with_locked(handle, [&](tagDecObj* obj) { *percent = qiv_core_buffered_percent(obj); });
    return ok ? QIV_OK : QIV_ERR_BAD;
}

int32_t qiv_get_buffered_time(int32_t handle, int64_t* seconds) {
    if (seconds == nullptr) return QIV_ERR_BAD;
    bool ok = with_locked(handle, [&](tagDecObj* obj) { *seconds = qiv_core_buffered_time(obj, 0); });
    return ok ? QIV_OK : QIV_ERR_BAD;
}

int32_t qiv_is_movie_downloaded(int32_t handle, int32_t* flag) {
    if (flag == nullptr) return QIV_ERR_BAD;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        // No known stream counts as not downloaded: the flag is 0 and the call succeeds.
        qiv_stream* stream = instance_stream(obj);
        *flag = stream != nullptr && qiv_io_is_complete(stream) != 0 ? 1 : 0;
    });
    return ok ? QIV_OK : QIV_ERR_BAD;
}

int32_t qiv_get_vod_task_id(int32_t handle, uint32_t* task_id) {
    if (task_id == nullptr) return QIV_ERR_BAD;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        // The lookup may also store the stream it finds in the instance, which is why it needs the
        // mutex here. A task id of 0 stands for no stream.
        qiv_stream* stream = instance_stream(obj);
        *task_id = stream != nullptr ? qiv_io_get_task_id(stream) : 0;
    });
    return ok ? QIV_OK : QIV_ERR_BAD;
}

int32_t qiv_get_flv_keyframes(int32_t handle, double** times, int32_t* count) {
    if (times == nullptr || count == nullptr) return QIV_ERR_BAD;
    int32_t r = QIV_OK;
    bool ok = with_locked(handle, [&](tagDecObj* obj) {
        // The caller gets a pointer to the decoder's own array of times in seconds, not a copy. It
        // must not free it, nor use it after the instance is closed, because the mutex no longer
        // protects it once this call returns.
        auto* core = static_cast<qiv_sw_dec_ctx*>(qiv_dec_get_core(obj));
        if (core == nullptr) {
            r = QIV_ERR_BAD;
            return;
        }
        *times = core->flv_times;
        *count = core->flv_count;
    });
    return ok ? r : QIV_ERR_BAD;
}

// ---------------------------------------------------------------- subtitles --

int32_t qiv_find_subtitle_files(int32_t handle, int32_t argument) {
    // One search handle per instance: a previous search is joined first (it
    // ends quickly: it only lists folders). Handle writes happen under the
    // instance mutex, where the closing main thread takes the handle.
    const int64_t deadline = qiv_time_us() + kSearchWaitUs;
    for (;;) {
        tagDecObj* obj = qiv_lock_instance(handle);
        if (obj == nullptr) return QIV_ERR_BAD;
        // Checked under the mutex in each round, since a close may arrive while this call waits
        // for the previous search.
        if (obj->closing.load(std::memory_order_acquire)) {
            qiv_unlock_instance(obj);
            return QIV_ERR_BAD;
        }
        if (obj->thread_sub_search != nullptr && qiv_sub_search_running(obj)) {
            // The mutex is released before waiting, so the main thread and other callers can use
            // the instance in the meantime.
            qiv_unlock_instance(obj);
            const int64_t left = deadline - qiv_time_us();
            if (left <= 0) return QIV_ERR_BAD;  // the previous search did not end in time
            // The search notifies its end; the wait also ends when the slot
            // changes hands.
            qiv_change_wait(
                [&] { return obj->id.load(std::memory_order_acquire) != handle || !qiv_sub_search_running(obj); },
                left);
            // Everything is checked again from the start, because the instance may have been
            // closed or replaced during the wait.
            continue;
        }
        if (obj->thread_sub_search != nullptr) {
            // The old handle has to be joined and cleared before a new thread is stored over it,
            // or its thread could no longer be joined.
            qiv_thread_join(obj->thread_sub_search, nullptr);  // it has finished
            obj->thread_sub_search = nullptr;
        }
        auto* request = static_cast<qiv_sub_search_request*>(qiv_calloc(1, sizeof(qiv_sub_search_request)));
        int32_t rc = QIV_ERR_BAD;
        if (request != nullptr) {
            request->instance = obj;
            std::memcpy(request->movie_path, obj->url, sizeof request->movie_path);
            request->movie_path[sizeof request->movie_path - 1] = '\0';
            request->names_only = argument;
            // Marked before the thread starts. A very short search could otherwise report its end
            // before its start was noted, and would then look as if it were running for ever.
            qiv_sub_search_started(obj);
            obj->thread_sub_search = qiv_thread_start(qiv_sub_search_thread, request);
            if (obj->thread_sub_search != nullptr) {
                rc = QIV_OK;
            } else {
                // No thread exists to report an end or use the request, so the mark is taken back
                // and the memory freed here. After a successful start the request belongs to the
                // search thread.
                qiv_sub_search_ended(obj);
                qiv_free(request);
            }
        }
        qiv_unlock_instance(obj);
        return rc;
    }
}

int32_t qiv_load_subtitle(int32_t handle, const qiv_subtitle_load_request* request) {
    tagDecObj* obj = qiv_lock_instance(handle);
    if (obj == nullptr) return QIV_ERR_BAD;
    if (request == nullptr || obj->sub_mutex == nullptr) {
        qiv_unlock_instance(obj);
        return QIV_ERR_BAD;
    }
    // Taken inside the instance mutex, in the same order as in qiv_get_subtitle_info. Taking the
    // two the other way round elsewhere could deadlock.
    qiv_mutex_lock(obj->sub_mutex);
    obj->sub_load_source = request->kind;
    obj->sub_load_kind = request->kind;
    obj->sub_load_track = request->track;
    obj->sub_load_flag = request->flag;
    std::memcpy(obj->sub_path, request->path, sizeof obj->sub_path);
    obj->sub_path[sizeof obj->sub_path - 1] = '\0';
    qiv_sub_set_on(1);
    // Set after all the fields are filled in, then the subtitle thread is woken. A load requested
    // before the previous one was picked up replaces it, as there is room for only one.
    obj->sub_load_pending.store(1, std::memory_order_release);
    qiv_signal_raise(obj->wake_sub);
    qiv_mutex_unlock(obj->sub_mutex);
    qiv_unlock_instance(obj);
    return QIV_OK;
}

int32_t qiv_unload_subtitle(int32_t handle) {
    if (qiv_find_instance(handle) == nullptr) return QIV_ERR_BAD;
    // The switch takes no instance, so it turns subtitles off for the library. The path and the
    // load fields stay as they are, and the next qiv_load_subtitle turns it on again.
    qiv_sub_set_on(0);
    return QIV_OK;
}

int32_t qiv_set_subtitle_attribute(int32_t handle, const subtitle_text_attribute_tag* attribute) {
    tagDecObj* obj = qiv_find_instance(handle);
    if (obj == nullptr || attribute == nullptr) return QIV_ERR_BAD;
    qiv_sub_set_attribute(obj, attribute);
    return QIV_OK;
}

int32_t qiv_get_subtitle_info(int32_t handle, subtitle_info_tag* info) {
    tagDecObj* obj = qiv_lock_instance(handle);
    if (obj == nullptr) return 1;
    if (info == nullptr) {
        qiv_unlock_instance(obj);
        return 1;
    }
    // Without the mutex the instance has no subtitle state to read, so the caller gets an empty
    // result and 0.
    if (obj->sub_mutex == nullptr) {
        info->update_flag = 0;
        info->subtitle_buf = nullptr;
        qiv_unlock_instance(obj);
        return 0;
    }
    qiv_mutex_lock(obj->sub_mutex);
    // The text is chosen by the video clock, in microseconds, so it follows the picture and not
    // the sound.
    qiv_sub_get_info(obj, obj->video_clock.load(std::memory_order_acquire), info);
    const int32_t present = info->subtitle_buf != nullptr ? 1 : 0;
    qiv_mutex_unlock(obj->sub_mutex);
    qiv_unlock_instance(obj);
    return present;
}

int32_t qiv_get_subtitle_exist_type(int32_t handle) {
    tagDecObj* obj = qiv_find_instance(handle);
    // A bad handle gives 0. The value is a single atomic, so no lock is taken.
    return obj != nullptr ? obj->sub_kind_shown.load(std::memory_order_acquire) : 0;
}
