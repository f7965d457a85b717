// Engine API: argument checks in the caller's thread, the poster, and the
// operations that run in the caller's thread (start, stop, table readers,
// link parsing, file removal).
//
// The poster. One synchronous call is in flight at a time (the API mutex).
// Its back end travels to the engine thread inside a call ticket; the ticket
// lets the engine's stop, or oz_uninit after the engine thread has ended,
// answer a caller whose back end never ran, so no caller waits for ever. A
// call made on the engine thread itself is refused at once.
#include "engine/manager/oz_api.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/manager/oz_engine.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/kernel/lan_scan.h"
#include "engine/kernel/mini_http.h"
#include "engine/p2p/emule_link.h"
#include "engine/runtime/critical_error.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

constexpr char kLog[] = "oz_api";
constexpr uint32_t kLogPathBuf = 256;
constexpr uint32_t kVersionBuf = 64;
// One slot more than the highest task limit oz_set_max_tasks accepts, so the id list in
// oz_stop_all_tasks holds a full set of tasks.
constexpr uint32_t kStopAllIds = OZ_MAX_TASKS + 1;
constexpr int32_t kMaxConnections = 2000;
constexpr uint32_t kMaxEncodingMode = 5;

// Set by oz_init once the engine thread is up and cleared as the last step of oz_uninit. It is
// separate from asyn_is_running(), which speaks for the thread alone; the two can differ during
// start and stop. The release stores pair with the acquire loads in the checks.
std::atomic<uint8_t> g_running{0};
// 1 when oz_init itself brought the platform layer up. oz_uninit shuts the layer down only then,
// so a layer that was up before oz_init is left running.
uint8_t g_platform_inited = 0;
char g_log_path[kLogPathBuf];
// Storage behind the pointer oz_get_version returns; the next call writes over it.
char g_version[kVersionBuf];
std::mutex g_api_mutex;  // serialises synchronous calls

// ---- call tickets ----
enum class TicketState { kIdle, kQueued, kRunning, kAnswered };

// The state of the one synchronous call in flight. oz_sync_call takes it from kIdle to kQueued;
// run_ticket moves it to kRunning, or whoever finds that the back end will not run moves it to
// kAnswered; the caller puts it back to kIdle. The pointers lead to the caller's own record, so
// they hold only until that caller returns.
struct CallTicket {
    // Goes up by one with each synchronous call and is what the posted function receives. If the
    // function posted for call 7 runs when the ticket already stands at 8, the numbers differ and
    // it does nothing.
    uint64_t generation = 0;
    TicketState state = TicketState::kIdle;
    OZ_BACK_END back_end = nullptr;
    void* record = nullptr;
    OZ_CALL_HEAD* head = nullptr;
};

std::mutex g_call_mutex;  // guards everything below
std::condition_variable g_call_cv;
CallTicket g_ticket;
// Shared by all synchronous calls: each call copies it into its own head, and the head's copy is
// what gets posted and waited on. This works because one call is in flight at a time, and it needs
// exactly one post for each wait.
PW_SEM g_api_sem{};
// True from oz_api_sem_create to oz_api_sem_destroy. oz_sync_call tests it under the same lock
// under which it counts itself in, so once it is false g_callers_inside can only fall.
bool g_sem_valid = false;
uint32_t g_callers_inside = 0;  // synchronous callers between the copy of the semaphore and its wait

// Engine thread side of oz_sync_call. It claims the ticket and runs the back end, but neither
// stores a result nor posts the semaphore: the back end, or work it sets going, has to do both
// through the head in the record, or the caller keeps waiting.
void run_ticket(void* arg) {
    const auto generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    OZ_BACK_END back_end = nullptr;
    void* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        // A stale number means the call is over and its record may be gone; a state other than
        // kQueued means the caller has its answer already. In both cases the record must not be
        // touched.
        if (g_ticket.generation != generation || g_ticket.state != TicketState::kQueued) return;
        // From here on answer_queued_call_locked leaves the call alone, so it cannot get a second
        // answer beside the back end's own.
        g_ticket.state = TicketState::kRunning;
        back_end = g_ticket.back_end;
        record = g_ticket.record;
    }
    // Runs without g_call_mutex, which the caller needs to finish once it is woken. The record
    // lies on the caller's stack in this file's calls and may vanish as soon as the semaphore is
    // posted, so nothing reads it after this line.
    back_end(record);
}

// Answers a queued call whose back end will never run (g_call_mutex held).
void answer_queued_call_locked() {
    // A running call is left to its back end, and an idle ticket has a null head that must not be
    // followed.
    if (g_ticket.state != TicketState::kQueued) return;
    // The state changes before the post, so a late run_ticket returns at its check and a second
    // pass through here does nothing. A second post would stay in the shared semaphore and wake
    // the next caller before its answer is there.
    g_ticket.state = TicketState::kAnswered;
    g_ticket.head->result = OZ_ERR_NOT_RUNNING;
    pw_sem_post(&g_ticket.head->sem);
}

// Header of one heap block made by oz_async_call. With 8-byte pointers it takes 16 bytes, padding
// included, so the record's copy starts at byte 16, which is where call + 1 points.
struct AsyncCall {
    OZ_BACK_END back_end;
    uint32_t size;
    // the record's bytes follow
};

void run_async(void* arg) {
    auto* call = static_cast<AsyncCall*>(arg);
    call->back_end(call + 1);
    // The block goes as soon as the back end returns, so a back end posted this way must copy
    // whatever it wants to keep from the record.
    pw_free(call);
}

// ---- common checks ----

int32_t running_check() { return g_running.load(std::memory_order_acquire) != 0 ? 0 : OZ_ERR_NOT_RUNNING; }

// A stopped engine is reported ahead of a critical error. Calls that must still work after a
// critical error, such as stopping or deleting a task, use running_check instead.
int32_t common_checks() {
    if (g_running.load(std::memory_order_acquire) == 0) return OZ_ERR_NOT_RUNNING;
    const int32_t critical = oz_get_critical_error();
    return critical != 0 ? errcode_pass_up(critical) : 0;
}

// The length counts as a limit here and is not compared with the position of the terminator: "abc"
// with length 2 passes. Callers that need an exact length add their own strlen test after this
// one, when the pointer is known not to be null.
bool text_ok(const char* text, uint32_t len, uint32_t max_len) {
    return text != nullptr && len >= 1 && len <= max_len && text[0] != '\0';
}

// Copies len bytes of the URL text as it was given: its escapes are what
// the server expects in the request ("%2F", "%25" and "%3F" would change the
// path once decoded), and the file name is decoded where it is derived.
// Control characters would end up in request lines.
int32_t decode_url(const char* text, uint32_t len, char* out, uint32_t* out_len) {
    // Leaves one byte of the OZ_URL_BUF bytes for the terminator.
    if (len >= OZ_URL_BUF) return OZ_ERR_BAD_URL;
    const size_t n = strnlen(text, len);
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test below, which would refuse raw UTF-8 in a URL. A space, 0x20, passes.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return OZ_ERR_BAD_URL;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
    *out_len = static_cast<uint32_t>(n);
    return 0;
}

// Copies at most size - 1 bytes of text without cutting a UTF-8 character.
void copy_utf8_prefix(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    // A non-zero byte at n means the text was cut there. If that byte is a continuation byte, the
    // cut lies inside a character, and n steps back to the character's first byte. With size 4 and
    // the bytes 61 62 E2 82 AC, n starts at 3, where 82 continues a character, and moves to 2, so
    // the output is "ab".
    if (text[n] != '\0') {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Common front of the new and the continue call. The URL and the referrer are checked and copied
// into the record; cookie, directory, file name and task_id go as the caller's own pointers. That
// holds because oz_sync_call blocks until the engine has answered, so the back end must copy what
// it needs later.
int32_t create_by_url(OZ_BACK_END back_end, bool name_required, const char* url, uint32_t url_len, const char* referrer,
                      uint32_t referrer_len, const char* cookie, uint32_t cookie_len, const char* directory,
                      uint32_t directory_len, const char* file_name, uint32_t file_name_len, uint32_t* task_id) {
    int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (!text_ok(url, url_len, OZ_URL_BUF - 1)) return OZ_ERR_BAD_URL;
    if (referrer_len > OZ_URL_BUF - 1) return OZ_ERR_BAD_ARGUMENT;
    if (!text_ok(directory, directory_len, OZ_DIR_BUF - 1)) return OZ_ERR_BAD_DIRECTORY;
    // Continuing needs a name whose length matches exactly. For a new task the name is optional: a
    // null pointer or an empty string passes with length 0, while a null pointer with a length, or
    // a length that differs from strlen, is refused.
    if (name_required) {
        if (!text_ok(file_name, file_name_len, OZ_NAME_MAX) || std::strlen(file_name) != file_name_len)
            return OZ_ERR_BAD_FILE_NAME;
    } else if (file_name_len > OZ_NAME_MAX ||
               (file_name == nullptr ? file_name_len != 0 : std::strlen(file_name) != file_name_len)) {
        return OZ_ERR_BAD_FILE_NAME;
    }
    if (task_id == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_CREATE_URL_CALL call{};
    ret = decode_url(url, url_len, call.url, &call.url_len);
    if (ret != 0) return ret;
    if (referrer != nullptr && referrer_len != 0) {
        ret = decode_url(referrer, referrer_len, call.referrer, &call.referrer_len);
        if (ret != 0) return ret;
    }
    call.cookie = cookie;
    // The back end gets no length without data behind it, even if the caller gave one with a null
    // cookie.
    call.cookie_len = cookie != nullptr ? cookie_len : 0;
    call.directory = directory;
    call.directory_len = directory_len;
    call.file_name = file_name;
    call.file_name_len = file_name_len;
    call.task_id = task_id;
    return oz_sync_call(back_end, &call, &call.head, &call.head.result);
}

// Common front of the three calls that name a file by cid. Only a null cid, a bad directory, a bad
// name or a null task_id is refused here; file_size 0 and a null gcid pass, since some of the
// callers have no such value to give.
int32_t create_by_cid(OZ_BACK_END back_end, const uint8_t* cid, uint64_t file_size, const uint8_t* gcid,
                      const char* file_name, uint32_t file_name_len, const char* directory, uint32_t directory_len,
                      uint32_t* task_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (cid == nullptr) return OZ_ERR_NO_CID;
    if (!text_ok(directory, directory_len, OZ_DIR_BUF - 1)) return OZ_ERR_BAD_DIRECTORY;
    if (!text_ok(file_name, file_name_len, OZ_NAME_MAX)) return OZ_ERR_BAD_FILE_NAME;
    if (task_id == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_CREATE_CID_CALL call{};
    call.cid = cid;
    call.file_size = file_size;
    call.gcid = gcid;
    call.file_name = file_name;
    call.file_name_len = file_name_len;
    call.directory = directory;
    call.directory_len = directory_len;
    call.task_id = task_id;
    return oz_sync_call(back_end, &call, &call.head, &call.head.result);
}

// critical_check is false for stop and delete, so that tasks can still be taken down after a
// critical error; the other callers pass true.
int32_t task_call(OZ_BACK_END back_end, uint32_t task_id, bool critical_check) {
    int32_t ret = critical_check ? common_checks() : running_check();
    if (ret != 0) return ret;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    OZ_TASK_CALL call{};
    call.task_id = task_id;
    return oz_sync_call(back_end, &call, &call.head, &call.head.result);
}

// Makes no checks of its own: the settings and the HTTP cancel check the engine state and their
// range first, since their error codes differ.
int32_t value_call(OZ_BACK_END back_end, int32_t value, int32_t value2) {
    OZ_VALUE_CALL call{};
    call.value = value;
    call.value2 = value2;
    return oz_sync_call(back_end, &call, &call.head, &call.head.result);
}

}  // namespace

// ---- the poster ----

int32_t oz_api_sem_create(void) {
    PW_SEM sem{};
    const int32_t ret = pw_sem_create(&sem);
    if (ret != 0) return ret;
    // The semaphore is made in a local first, so other threads see either none or a finished one
    // together with g_sem_valid.
    std::lock_guard<std::mutex> lock(g_call_mutex);
    g_api_sem = sem;
    g_sem_valid = true;
    return 0;
}

// Shuts the gate for synchronous calls in a fixed order: refuse new callers, answer the queued
// one, wait until no caller is inside, then destroy. Destroying earlier would pull the semaphore
// from under a caller still waiting on it. A second call finds g_sem_valid false and returns 0.
int32_t oz_api_sem_destroy(void) {
    std::unique_lock<std::mutex> lock(g_call_mutex);
    if (!g_sem_valid) return 0;
    g_sem_valid = false;
    answer_queued_call_locked();
    // A caller that was just answered may still be inside its wait.
    g_call_cv.wait(lock, [] { return g_callers_inside == 0; });
    pw_sem_destroy(&g_api_sem);
    g_api_sem = PW_SEM{};
    return 0;
}

int32_t oz_api_answer_stranded_call(void) {
    std::lock_guard<std::mutex> lock(g_call_mutex);
    answer_queued_call_locked();
    return 0;
}

// Queues the back end under a new ticket, posts run_ticket to the engine thread and sleeps until
// the semaphore in head is posted. head must lie inside the record where the back end expects it,
// and result is where the answer is read afterwards. The return value is the poster's or the
// wait's error if there is one, otherwise the back end's result.
int32_t oz_sync_call(OZ_BACK_END back_end, void* record, OZ_CALL_HEAD* head, int32_t* result) {
    if (back_end == nullptr || record == nullptr || head == nullptr || result == nullptr) return OZ_ERR_BAD_ARGUMENT;
    // Waiting here would block the very thread that has to run the back end, and the call would
    // hang.
    if (oz_on_engine_thread()) return OZ_ERR_CALL_ON_ENGINE_THREAD;
    // Held until the answer has been read. A back end that takes its time, such as a play read
    // with a timeout, therefore holds up every other synchronous call meanwhile.
    std::lock_guard<std::mutex> api_lock(g_api_mutex);
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        // Checked under the lock oz_api_sem_destroy takes: either this caller is counted before
        // the semaphore goes and destroy waits for it, or it sees false and leaves without
        // touching the semaphore.
        if (!g_sem_valid || asyn_is_running() == 0) {
            std::memset(head, 0, sizeof(*head));
            return OZ_ERR_NOT_RUNNING;
        }
        head->sem = g_api_sem;
        generation = ++g_ticket.generation;
        g_ticket.state = TicketState::kQueued;
        g_ticket.back_end = back_end;
        g_ticket.record = record;
        g_ticket.head = head;
        ++g_callers_inside;
    }
    // The number travels to the engine thread instead of the record's address, so a function that
    // runs after this call has ended has no pointer to stale memory. g_call_mutex is already free,
    // as run_ticket needs it.
    const int32_t post_ret =
        asyn_post_function(run_ticket, reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
    bool wait = true;
    if (post_ret != 0) {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        // Still queued means nobody posted the semaphore, so waiting would not end. If the
        // engine's stop answered the ticket in the meantime, a post is pending and wait stays true
        // to use it up; left behind, it would wake the next call too early.
        if (g_ticket.state == TicketState::kQueued) {
            g_ticket.state = TicketState::kAnswered;
            wait = false;
        }
    }
    int32_t ret = wait ? pw_sem_wait(&head->sem) : post_ret;
    {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        g_ticket.state = TicketState::kIdle;
        g_ticket.record = nullptr;
        g_ticket.head = nullptr;
        // Under the lock and after the last use of the semaphore, since oz_api_sem_destroy
        // destroys it once this count reaches 0.
        --g_callers_inside;
    }
    g_call_cv.notify_all();
    // The result is read only after a good wait. When the post failed and nobody answered, ret
    // already holds that error and the result was not written.
    if (ret == 0) ret = *result;
    // Drops the copy of the shared semaphore and leaves the result in the head for the caller.
    std::memset(&head->sem, 0, sizeof(head->sem));
    return errcode_pass_up(ret);
}

// Copies the record to the heap and returns without waiting. A return of 0 means the work was
// posted; what the back end makes of it is not reported. The copy is flat, so a pointer inside the
// record would have to stay valid until the engine thread gets to it.
int32_t oz_async_call(OZ_BACK_END back_end, const void* record, uint32_t size) {
    if (back_end == nullptr || record == nullptr) return OZ_ERR_BAD_ARGUMENT;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(AsyncCall) + size, &mem);
    if (ret != 0) return ret;
    auto* call = static_cast<AsyncCall*>(mem);
    call->back_end = back_end;
    call->size = size;
    std::memcpy(call + 1, record, size);
    ret = asyn_post_function(run_async, call);
    // A block that was posted belongs to run_async, which frees it; one that could not be posted
    // is still owned here.
    if (ret != 0) pw_free(call);
    return errcode_pass_up(ret);
}

// ---- life ----

int32_t oz_init(const OZ_START_PARAM* param) {
    if (g_running.load(std::memory_order_acquire) != 0) return OZ_ERR_ALREADY_RUNNING;
    g_platform_inited = 0;
    if (pw_is_inited() == 0) {
        if (g_log_path[0] == '\0') std::snprintf(g_log_path, sizeof(g_log_path), "%s", "log.conf");
        const int32_t ret = pw_init(g_log_path);
        if (ret != 0) return errcode_pass_up(ret);
        g_platform_inited = 1;
    }
    // Cleared before the thread starts, so an error raised during the start is not wiped.
    oz_set_critical_error(0);
    // The start parameter is read by the engine thread's start, which
    // asyn_start_thread waits for.
    const int32_t ret = asyn_start_thread(oz_engine_start, const_cast<OZ_START_PARAM*>(param), oz_engine_stop, nullptr);
    // A thread that was running already also counts as running, so g_running is set and later
    // calls work, but the caller still gets OZ_ERR_ALREADY_RUNNING. Any other error undoes the
    // platform start made above.
    if (ret == 0 || ret == OZ_ERR_ALREADY_RUNNING) {
        g_running.store(1, std::memory_order_release);
        return ret;
    }
    if (g_platform_inited != 0) {
        pw_uninit();
        g_platform_inited = 0;
    }
    return ret;
}

// Takes the engine down from the top: tasks, thread, stranded caller, network modules, platform.
// Each step needs what the later ones remove. An error from the thread's stop is returned at the
// end but does not cut the sequence short.
int32_t oz_uninit(void) {
    // Refused only when both signs are off, so an engine that is up by just one of them can still
    // be taken down.
    if (g_running.load(std::memory_order_acquire) == 0 && asyn_is_running() == 0) return OZ_ERR_NOT_RUNNING;
    // Has to come before the thread ends and while g_running is still set, because stopping and
    // deleting tasks goes through the ordinary synchronous calls.
    if (asyn_is_running() != 0) oz_stop_all_tasks();
    const int32_t ret = asyn_stop_thread();
    // A caller whose back end was still queued when the thread ended.
    oz_api_answer_stranded_call();
    oz_reset_network_modules();
    if (g_platform_inited != 0) {
        pw_uninit();
        g_platform_inited = 0;
    }
    oz_set_critical_error(0);
    // Last, so that oz_init keeps answering OZ_ERR_ALREADY_RUNNING until the teardown is complete.
    g_running.store(0, std::memory_order_release);
    return ret;
}

int32_t oz_is_running(void) { return g_running.load(std::memory_order_acquire) != 0 && asyn_is_running() != 0; }

int32_t oz_get_run_status(void) {
    // A stopped engine gives 0, the same value as a running one without trouble; oz_is_running
    // tells them apart.
    if (g_running.load(std::memory_order_acquire) == 0) return 0;
    if (pw_network_is_open() == 0) return OZ_ERR_NETWORK_CLOSED;
    return oz_get_critical_error();
}

const char* oz_get_version(void) {
    pw_get_version(g_version, sizeof(g_version));
    return g_version;
}

// ---- tasks ----

int32_t oz_get_all_task_ids(uint32_t* count, uint32_t* ids) {
    // No critical error check, so that oz_stop_all_tasks can still list the tasks after one.
    const int32_t ret = running_check();
    if (ret != 0) return ret;
    // On entry *count is the room in ids and must not be 0; oz_stop_all_tasks reads it afterwards
    // as the number of ids.
    if (count == nullptr || ids == nullptr || *count == 0) return OZ_ERR_BAD_ARGUMENT;
    OZ_TASK_IDS_CALL call{};
    call.count = count;
    call.ids = ids;
    return oz_sync_call(oz_get_all_task_ids_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_create_new_task_by_url(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                                  const char* cookie, uint32_t cookie_len, const char* directory,
                                  uint32_t directory_len, const char* file_name, uint32_t file_name_len,
                                  uint32_t* task_id) {
    return create_by_url(oz_create_new_task_by_url_back_end, false, url, url_len, referrer, referrer_len, cookie,
                         cookie_len, directory, directory_len, file_name, file_name_len, task_id);
}

int32_t oz_create_continue_task_by_url(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                                       const char* cookie, uint32_t cookie_len, const char* directory,
                                       uint32_t directory_len, const char* file_name, uint32_t file_name_len,
                                       uint32_t* task_id) {
    return create_by_url(oz_create_continue_task_by_url_back_end, true, url, url_len, referrer, referrer_len, cookie,
                         cookie_len, directory, directory_len, file_name, file_name_len, task_id);
}

int32_t oz_create_new_task_by_cid(const uint8_t* cid, uint64_t file_size, const char* file_name, uint32_t file_name_len,
                                  const char* directory, uint32_t directory_len, uint32_t* task_id) {
    return create_by_cid(oz_create_new_task_by_cid_back_end, cid, file_size, nullptr, file_name, file_name_len,
                         directory, directory_len, task_id);
}

int32_t oz_create_continue_task_by_cid(const uint8_t* cid, const char* file_name, uint32_t file_name_len,
                                       const char* directory, uint32_t directory_len, uint32_t* task_id) {
    return create_by_cid(oz_create_continue_task_by_cid_back_end, cid, 0, nullptr, file_name, file_name_len, directory,
                         directory_len, task_id);
}

int32_t oz_create_task_by_tcid(const uint8_t* cid, uint64_t file_size, const uint8_t* gcid, const char* file_name,
                               uint32_t file_name_len, const char* directory, uint32_t directory_len,
                               uint32_t* task_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // The arguments are tested here before create_by_cid does so again, so that each bad one gives
    // OZ_ERR_BAD_ARGUMENT and not the separate cid, directory and name codes. Unlike the other cid
    // calls, this one insists on a gcid and a size above 0.
    if (cid == nullptr || gcid == nullptr || file_size == 0 || !text_ok(file_name, file_name_len, OZ_NAME_MAX) ||
        !text_ok(directory, directory_len, OZ_DIR_BUF - 1) || task_id == nullptr)
        return OZ_ERR_BAD_ARGUMENT;
    return create_by_cid(oz_create_task_by_tcid_back_end, cid, file_size, gcid, file_name, file_name_len, directory,
                         directory_len, task_id);
}

int32_t oz_create_bt_task(const char* torrent_path, uint32_t path_len, const char* directory, uint32_t directory_len,
                          const uint32_t* selected, uint32_t selected_count, uint32_t encoding_mode,
                          uint32_t* task_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // Both lengths must match strlen exactly. An empty directory passes and becomes "/" below.
    if (torrent_path == nullptr || torrent_path[0] == '\0' || path_len >= OZ_TORRENT_PATH_BUF ||
        std::strlen(torrent_path) != path_len || directory == nullptr || directory_len >= OZ_DIR_BUF ||
        std::strlen(directory) != directory_len || selected == nullptr || selected_count == 0 || task_id == nullptr)
        return OZ_ERR_BAD_ARGUMENT;
    OZ_CREATE_BT_CALL call{};
    std::memcpy(call.torrent_path, torrent_path, path_len);
    call.torrent_path_len = path_len;
    std::memcpy(call.directory, directory, directory_len);
    call.directory_len = directory_len;
    // The directory goes to the engine with a closing slash: "/sd" with length 3 becomes "/sd/"
    // with length 4, and "/sd/" stays as it is. The record was zeroed, so the text remains
    // terminated.
    if (directory_len == 0 || directory[directory_len - 1] != '/') {
        // A directory of OZ_DIR_BUF - 1 bytes fits as it stands, but adding the slash would take
        // the terminator's place.
        if (directory_len >= OZ_DIR_BUF - 1) return OZ_ERR_BAD_DIRECTORY;
        call.directory[call.directory_len++] = '/';
    }
    call.selected = selected;
    call.selected_count = selected_count;
    call.encoding_mode = encoding_mode;
    call.task_id = task_id;
    return oz_sync_call(oz_create_bt_task_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_create_emule_task(const char* link, uint32_t link_len, const char* directory, uint32_t directory_len,
                             const char* file_name, uint32_t file_name_len, uint32_t* task_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (link == nullptr || link_len > OZ_ED2K_LINK_MAX || directory == nullptr || directory_len > OZ_DIR_BUF ||
        task_id == nullptr)
        return OZ_ERR_BAD_ARGUMENT;
    if (file_name_len > OZ_NAME_MAX ||
        (file_name == nullptr ? file_name_len != 0 : std::strlen(file_name) != file_name_len))
        return OZ_ERR_BAD_FILE_NAME;
    OZ_CREATE_EMULE_CALL call{};
    // link_len is an upper limit; the link ends earlier if a zero byte comes first.
    const size_t link_copy = strnlen(link, link_len);
    std::memcpy(call.link, link, link_copy);
    call.link_len = static_cast<uint32_t>(link_copy);
    const size_t dir_copy = strnlen(directory, directory_len);
    std::memcpy(call.directory, directory, dir_copy);
    call.directory_len = static_cast<uint32_t>(dir_copy);
    if (dir_copy == 0 || call.directory[dir_copy - 1] != '/') call.directory[call.directory_len++] = '/';
    if (file_name != nullptr) std::memcpy(call.file_name, file_name, file_name_len);
    call.file_name_len = file_name_len;
    call.task_id = task_id;
    return oz_sync_call(oz_create_emule_task_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_start_task(uint32_t task_id) { return task_call(oz_start_task_back_end, task_id, true); }

int32_t oz_stop_task(uint32_t task_id) {
    if (g_running.load(std::memory_order_acquire) == 0 || asyn_is_running() == 0) {
        LOG_ERROR(kLog, "oz_stop_task: critical error: the engine does not run");
        return OZ_ERR_NOT_RUNNING;
    }
    return task_call(oz_stop_task_back_end, task_id, false);
}

int32_t oz_delete_task(uint32_t task_id) {
    if (g_running.load(std::memory_order_acquire) == 0 || asyn_is_running() == 0) {
        // Id 0 is reported as a missing task even when the engine is down, so the answer for it
        // does not depend on the engine's state.
        return task_id == 0 ? OZ_ERR_NO_TASK : OZ_ERR_NOT_RUNNING;
    }
    return task_call(oz_delete_task_back_end, task_id, false);
}

// Reads the status in the caller's thread without a ticket, so polling does not wait behind a slow
// synchronous call. The order of checks differs from common_checks: a critical error comes first
// and is returned as it is, without errcode_pass_up, and a stopped engine is reported last.
int32_t oz_get_task_info(uint32_t task_id, OZ_TASK_STATUS* out) {
    const int32_t critical = oz_get_critical_error();
    if (critical != 0) return critical;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (out == nullptr) return OZ_ERR_BAD_ARGUMENT;
    if (g_running.load(std::memory_order_acquire) == 0) return OZ_ERR_NOT_RUNNING;
    return oz_read_task_status(task_id, out);
}

int32_t oz_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (buffer == nullptr || length == nullptr || *length == 0) return OZ_ERR_BAD_ARGUMENT;
    OZ_FILE_NAME_CALL call{};
    call.task_id = task_id;
    call.buffer = buffer;
    call.length = length;
    return oz_sync_call(oz_get_task_file_name_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_get_task_tcid(uint32_t task_id, uint8_t* cid) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (cid == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_TCID_CALL call{};
    call.task_id = task_id;
    call.cid = cid;
    return oz_sync_call(oz_get_task_tcid_back_end, &call, &call.head, &call.head.result);
}

// Also read in the caller's thread. There is no critical error check, so file details stay
// readable after one; index -1 is refused.
int32_t oz_get_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out) {
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (out == nullptr || file_index == -1) return OZ_ERR_BAD_ARGUMENT;
    if (g_running.load(std::memory_order_acquire) == 0) return OZ_ERR_NOT_RUNNING;
    return oz_read_bt_file_info(task_id, file_index, out);
}

int32_t oz_add_task_resource(uint32_t task_id, const void* resource) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (resource == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_ADD_RES_CALL call{};
    call.task_id = task_id;
    call.resource = resource;
    return oz_sync_call(oz_add_task_resource_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_get_task_ostrel_speed_info(uint32_t task_id, int32_t file_index, OZ_OSTREL_SPEED_INFO* out) {
    if (task_id == 0 || out == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // The quick way: if the table has the figures, the engine thread is not troubled. It is asked
    // only when this read fails, and file_index matters only then.
    if (oz_read_speed_info(task_id, out) == 0) return 0;
    OZ_OSTREL_CALL call{};
    call.task_id = task_id;
    call.file_index = file_index;
    call.out = out;
    return oz_sync_call(oz_get_task_ostrel_speed_info_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_vod_set_no_disk(uint32_t task_id) { return task_call(oz_vod_set_no_disk_back_end, task_id, true); }

int32_t oz_vod_set_checked_read(uint32_t task_id) { return task_call(oz_vod_set_checked_read_back_end, task_id, true); }

// ---- settings ----

int32_t oz_set_default_encoding_mode(uint32_t mode) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (mode > kMaxEncodingMode) return OZ_ERR_BAD_ENCODING_MODE;
    return value_call(oz_set_default_encoding_mode_back_end, static_cast<int32_t>(mode), 0);
}

int32_t oz_set_max_tasks(int32_t n) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (n < 1 || n > static_cast<int32_t>(OZ_MAX_TASKS)) return OZ_ERR_BAD_ARGUMENT;
    return value_call(oz_set_max_tasks_back_end, n, 0);
}

int32_t oz_set_limit_speed(int32_t download_kbps, int32_t upload_kbps) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // 0 is refused for either direction, and one bad value rejects both. The call is asynchronous,
    // so a return of 0 means the new limits were posted, perhaps not yet applied. The record holds
    // plain numbers, which makes the flat copy enough.
    if (download_kbps == 0 || upload_kbps == 0) return OZ_ERR_BAD_ARGUMENT;
    OZ_VALUE_CALL call{};
    call.value = download_kbps;
    call.value2 = upload_kbps;
    return oz_async_call(oz_set_limit_speed_back_end, &call, sizeof(call));
}

int32_t oz_set_max_task_connection(int32_t n) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (n < 1 || n > kMaxConnections) return OZ_ERR_BAD_ARGUMENT;
    return value_call(oz_set_max_task_connection_back_end, n, 0);
}

int32_t oz_set_system_path(const char* path) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (path == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_TEXT_CALL call{};
    call.text = path;
    return oz_sync_call(oz_set_system_path_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_system_path_hook(void) { return OZ_ERR_PATH_HOOK; }

// ---- reporter ----

int32_t oz_set_ui_version(const char* version, int32_t product_id, int32_t partner_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (version == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_TEXT_CALL call{};
    call.text = version;
    call.value = product_id;
    call.value2 = partner_id;
    return oz_sync_call(oz_set_ui_version_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_set_version_changed(int32_t changed) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    return value_call(oz_set_version_changed_back_end, changed, 0);
}

int32_t oz_report_user_action(int32_t source, int32_t kind, const void* data, uint32_t length) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // An action without data is allowed as a null pointer with length 0.
    if (data == nullptr && length != 0) return OZ_ERR_BAD_ARGUMENT;
    OZ_USER_ACTION_CALL call{};
    call.source = source;
    call.kind = kind;
    call.data = data;
    call.length = length;
    return oz_sync_call(oz_report_user_action_back_end, &call, &call.head, &call.head.result);
}

// ---- files and links ----

int32_t oz_query_file_info(const OZ_FILE_INFO_QUERY* param, void** handle) {
    int32_t ret = running_check();
    if (ret != 0) return ret;
    if (param == nullptr || param->callback == nullptr || handle == nullptr) return ERR_INVALID_ARGUMENT;
    // Comes after the argument check on purpose of order: a stopped engine is reported first, then
    // bad arguments, then a critical error.
    ret = common_checks();
    if (ret != 0) return ret;
    OZ_QUERY_FILE_INFO_CALL call{};
    call.param = param;
    call.handle = handle;
    return oz_sync_call(oz_query_file_info_back_end, &call, &call.head, &call.head.result);
}

// Needs no running engine. out is zeroed before parsing, so after a failed parse it holds zeros
// and nothing half filled; a name or URL too long for its field is shortened at a character
// boundary.
int32_t oz_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* out) {
    if (link == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof(*out));
    ED2K_LINK_INFO info;
    std::memset(&info, 0, sizeof(info));
    const int32_t ret = emule_parse_ed2k_link(const_cast<char*>(link), &info);
    if (ret == 0) {
        copy_utf8_prefix(out->name, sizeof(out->name), info.name);
        out->file_size = info.size;
        std::memcpy(out->file_hash, info.hash, sizeof(out->file_hash));
        std::memcpy(out->aich_hash, info.aich_hash, sizeof(out->aich_hash));
        copy_utf8_prefix(out->url, sizeof(out->url), info.url);
    }
    // Called after a failed parse too, which is why info was zeroed beforehand. It must follow the
    // copies above, as they read from info.
    emule_ed2k_link_info_free(&info);
    return ret;
}

namespace {

// Owns the path it is given and frees it. The thread detaches itself because oz_remove_files_async
// keeps no handle to join it, and whether the files were really removed is not reported to anyone.
void* oz_remove_files_thread(void* arg) {
    pw_ignore_sigpipe();
    pw_detach_self();
    char* path = static_cast<char*>(arg);
    const size_t len = std::strlen(path);
    if (pw_delete_file(path) != 0) {
        // An unfinished download: its data file and its state file.
        std::memcpy(path + len, ".vx", 4);
        pw_delete_file(path);
        // Written from the same place as ".vx", so it replaces that ending. The 8 bytes are the 7
        // characters and the terminator, which use up the spare room exactly: for "/a/f.mp4", 8
        // characters long, the block has 16 bytes and "/a/f.mp4.vx.cfg" fills it.
        std::memcpy(path + len, ".vx.cfg", 8);
        pw_delete_file(path);
    }
    pw_free(path);
    return nullptr;
}

}  // namespace

int32_t oz_remove_files_async(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = std::strlen(path);
    void* mem = nullptr;
    // The 8 extra bytes are room for the longest ending the thread appends, ".vx.cfg" with its
    // terminator.
    int32_t ret = pw_malloc(len + 8, &mem);
    if (ret != 0) return ret;
    std::memset(mem, 0, len + 8);
    std::memcpy(mem, path, len);
    ret = pw_create_thread(oz_remove_files_thread, 0, mem, nullptr);
    if (ret != 0) {
        // The thread would have freed the path; since it did not start, the path is still owned
        // here.
        pw_free(mem);
        return errcode_pass_up(ret);
    }
    return 0;
}

int32_t oz_remove_task_files(const char* directory, const char* file_name) {
    if (directory == nullptr || file_name == nullptr) return OZ_ERR_BAD_ARGUMENT;
    const size_t dir_len = std::strlen(directory);
    const size_t name_len = std::strlen(file_name);
    // "." and ".." are refused by name because, joined to the directory, they would stand for the
    // directory itself or its parent and not for a file in it.
    if (dir_len >= OZ_DIR_BUF || name_len > OZ_NAME_MAX || pw_file_exists(directory) == 0 ||
        pw_is_valid_file_name(file_name) == 0 || std::strcmp(file_name, ".") == 0 || std::strcmp(file_name, "..") == 0)
        return OZ_ERR_BAD_ARGUMENT;
    char path[OZ_URL_BUF];
    // Avoids a doubled slash: "/sd" and "/sd/" both give "/sd/a.mp4" for the name "a.mp4". The
    // path may live on the stack, as oz_remove_files_async copies it before it returns.
    const bool slash = dir_len != 0 && directory[dir_len - 1] == '/';
    std::snprintf(path, sizeof(path), "%s%s%s", directory, slash ? "" : "/", file_name);
    return oz_remove_files_async(path);
}

// ---- cloud play ----

namespace {

// A play call on one task: the common checks, 4107 for id 0, 4112 for a
// missing argument.
int32_t vod_call(OZ_BACK_END back_end, OZ_VOD_CALL* call, bool args_given = true) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    // The id is tested before the argument, so a call wrong in both ways reports the missing task.
    // Callers pass args_given as the outcome of their own null test and rely on a non-zero return
    // when it is false.
    if (call->task_id == 0) return OZ_ERR_NO_TASK;
    if (!args_given) return OZ_ERR_BAD_ARGUMENT;
    return oz_sync_call(back_end, call, &call->head, &call->head.result);
}

}  // namespace

int32_t oz_vod_read_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (task_id == 0) return OZ_ERR_NO_TASK;
    if (length == 0 || buffer == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.offset = offset;
    call.length = length;
    call.buffer = buffer;
    call.timeout_ms = timeout_ms;
    return oz_sync_call(oz_vod_read_file_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_vod_stop_task(uint32_t task_id, uint32_t flag) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.flag = flag;
    return vod_call(oz_vod_stop_task_back_end, &call);
}

int32_t oz_set_vod_buffer_time(uint32_t seconds) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    OZ_VOD_CALL call{};
    // The flag field carries the seconds here, the byte count in oz_set_vod_buffer_size and the
    // stop flag in oz_vod_stop_task; each back end must read it in its own sense.
    call.flag = seconds;
    return oz_async_call(oz_set_vod_buffer_time_back_end, &call, sizeof(call));
}

int32_t oz_set_vod_buffer_size(uint32_t bytes) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    OZ_VOD_CALL call{};
    call.flag = bytes;
    return oz_async_call(oz_set_vod_buffer_size_back_end, &call, sizeof(call));
}

int32_t oz_vod_get_buffer_percent(uint32_t task_id, int32_t* percent) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    const int32_t ret = vod_call(oz_vod_get_buffer_percent_back_end, &call, percent != nullptr);
    // The back end fills the record, and the value is handed over only on success, so the caller's
    // variable keeps its old content on failure. A null percent does not get this far, since
    // vod_call then returns an error. The position and bit rate calls work the same way.
    if (ret == 0) *percent = call.percent;
    return ret;
}

int32_t oz_vod_get_download_position(uint32_t task_id, uint64_t* position) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    const int32_t ret = vod_call(oz_vod_get_download_position_back_end, &call, position != nullptr);
    if (ret == 0) *position = call.position;
    return ret;
}

int32_t oz_vod_get_bit_rate(uint32_t task_id, uint32_t file_index, uint32_t* bit_rate) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.file_index = file_index;
    const int32_t ret = vod_call(oz_vod_get_bit_rate_back_end, &call, bit_rate != nullptr);
    if (ret == 0) *bit_rate = call.bit_rate;
    return ret;
}

int32_t oz_vod_set_report_info(uint32_t task_id, const uint32_t* record) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.stat = record;
    return vod_call(oz_vod_set_report_info_back_end, &call, record != nullptr);
}

int32_t oz_vod_get_origin_host(uint32_t task_id, char* buffer) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.buffer = buffer;
    return vod_call(oz_vod_get_origin_host_back_end, &call, buffer != nullptr);
}

int32_t oz_vod_get_origin_stat(uint32_t task_id, char* buffer) {
    OZ_VOD_CALL call{};
    call.task_id = task_id;
    call.buffer = buffer;
    return vod_call(oz_vod_get_origin_stat_back_end, &call, buffer != nullptr);
}

// ---- engine HTTP client ----

namespace {

// Common front of GET and POST, which differ only in the post field. The callback is required,
// since the return value covers the request's acceptance and request_id, not the reply.
int32_t http_request(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t is_post) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (request == nullptr || request->url == nullptr || request->url_len == 0 || request->callback == nullptr ||
        request_id == nullptr)
        return OZ_ERR_BAD_ARGUMENT;
    OZ_HTTP_CALL call{};
    call.request = request;
    call.request_id = request_id;
    call.post = is_post;
    return oz_sync_call(oz_http_request_back_end, &call, &call.head, &call.head.result);
}

// Shared by the two numeric fields of oz_http_get_response_field, so text returned for one is
// overwritten by the next numeric query. The longest 64-bit number has 20 digits and fits.
char g_field[32];

}  // namespace

int32_t oz_http_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id) {
    return http_request(request, request_id, 0);
}

int32_t oz_http_post(const OZ_HTTP_REQUEST* request, uint32_t* request_id) {
    return http_request(request, request_id, 1);
}

int32_t oz_http_cancel(uint32_t request_id) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (request_id == 0) return OZ_ERR_BAD_ARGUMENT;
    return value_call(oz_http_cancel_back_end, static_cast<int32_t>(request_id), 0);
}

// Kinds 1 to 3 return pointers into the response itself, valid as long as it is; kinds 0 and 4 are
// printed into g_field. A null return covers a null response, an unknown kind and an empty field
// alike. A numeric field is not empty even for 0, which prints as "0".
const char* oz_http_get_response_field(const OZ_HTTP_REPLY_HEADER* response, uint32_t kind) {
    if (response == nullptr) return nullptr;
    const char* text = nullptr;
    switch (kind) {
        case 0:
            std::snprintf(g_field, sizeof(g_field), "%u", response->status);
            text = g_field;
            break;
        case 1:
            text = response->last_modified;
            break;
        case 2:
            text = response->cookie;
            break;
        case 3:
            text = response->content_encoding;
            break;
        case 4:
            std::snprintf(g_field, sizeof(g_field), "%llu", static_cast<unsigned long long>(response->length));
            text = g_field;
            break;
        default:
            return nullptr;
    }
    return text[0] != '\0' ? text : nullptr;
}

// ---- LAN server scan ----

int32_t oz_start_lan_server_scan(const LAN_SCAN_REQUEST* request) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    if (request == nullptr) return OZ_ERR_BAD_ARGUMENT;
    OZ_LAN_SCAN_CALL call{};
    call.request = request;
    return oz_sync_call(oz_start_lan_server_scan_back_end, &call, &call.head, &call.head.result);
}

int32_t oz_stop_lan_server_scan(void) {
    const int32_t ret = common_checks();
    if (ret != 0) return ret;
    OZ_CALL_HEAD head{};
    // There are no arguments to pass, so a bare head serves as the whole record.
    return oz_sync_call(oz_stop_lan_server_scan_back_end, &head, &head, &head.result);
}

int32_t oz_stop_all_tasks(void) {
    uint32_t ids[kStopAllIds] = {};
    uint32_t count = kStopAllIds;
    if (oz_get_all_task_ids(&count, ids) == 0) {
        // Takes the listed ids from the last to the first and passes over empty slots. Each task
        // is stopped before it is deleted, and the delete is tried even if the stop fails.
        for (uint32_t i = count; i > 0; --i) {
            if (ids[i - 1] == 0) continue;
            oz_stop_task(ids[i - 1]);
            oz_delete_task(ids[i - 1]);
        }
    }
    OZ_CALL_HEAD barrier{};
    oz_sync_call(oz_barrier_back_end, &barrier, &barrier, &barrier.result);
    // Cancels HTTP requests once the task calls above have been answered. Errors along the way are
    // dropped and the function returns 0, so oz_uninit goes on with the teardown in any case.
    OZ_CALL_HEAD cancel{};
    oz_sync_call(oz_http_cancel_all_back_end, &cancel, &cancel, &cancel.result);
    return 0;
}
