// The scheduler: which tasks of the task table run in the engine. A pass
// starts waiting tasks in queue order while fewer than the maximum run,
// follows each running task through the engine's status record, turns engine
// outcomes into task states, stops what ended or was paused, retries failures
// worth retrying and keeps the task store current.
//
// Everything runs on the task-manager thread, except the reads of the
// running-task table (scheduler_get_running_info, scheduler_engine_task_of),
// which any thread may make: the pass works on a copy of the table and writes
// it back under a busy flag, so a reader sees the old or the new table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/manager/ozr_types.h"
#include "engine/manager/task_record.h"
#include "ozr_status.h"

constexpr uint32_t SCHED_RUNNING_MAX = 16;
constexpr uint32_t SCHED_MAX_RUNNING_DEFAULT = 3;
constexpr int32_t SCHED_ERR_WAITING = 1729;       // the task stays waiting (cannot start now)
constexpr int32_t SCHED_ERR_QUEUE_FULL = 102407;  // nothing can be evicted from a full queue
constexpr int32_t SCHED_ERR_TABLE_FULL = 102408;  // all 16 running entries are used
constexpr int32_t SCHED_ERR_TABLE_BUSY = 102410;  // the running-task table stayed busy
static_assert(SCHED_ERR_WAITING == OZR_ERR_TASK_WAITING && SCHED_ERR_QUEUE_FULL == OZR_ERR_QUEUE_FULL);
static_assert(SCHED_ERR_TABLE_FULL == OZR_ERR_RUNNING_TABLE_FULL && SCHED_ERR_TABLE_BUSY == OZR_ERR_RUNNING_TABLE_BUSY);
constexpr uint32_t SCHED_FAILURE_NO_SPACE = 112;  // failure code for lack of disk space

// One entry of the running-task table.
struct SCHED_ENTRY {
    OZR_RUNNING_TASK_INFO info;
    uint32_t task_id;  // 0: free
    uint32_t engine_task;
    uint32_t save_counter;
    TASK_HANDLE* task;
};

// What the scheduler asks of the rest of the download manager.
struct SCHED_HOOKS {
    int32_t (*is_loading)(void);                    // 1 while the task list loads
    int32_t (*network_ok)(int32_t open_if_needed);  // 1 when the network is open
    int32_t (*engine_ready)(void);                  // 1 when the engine runs (started on demand)
    void (*before_pass)(void);                      // loader join, directory check, deferred creation
};

int32_t scheduler_init(void);
// Stops every running task (engine tasks stopped and deleted), saves the
// snapshot, queue and fixed parts; the table is left as it is.
int32_t scheduler_stop(void);
int32_t scheduler_uninit(void);
// Stops every running task's engine task and puts the task back to waiting;
// the store's running snapshot names them for the next auto start.
int32_t scheduler_suspend_running(void);
int32_t scheduler_set_hooks(const SCHED_HOOKS* hooks);

// Posts a one-shot pass message (nothing while one is pending).
int32_t scheduler_post_pass(void);
int32_t scheduler_pass(void);
// One reading of a task's record, taken once at the top of a start and
// handed to the completeness check and the engine creation: the folder, file
// name, link, referrer, cookie, content id, torrent path and selected
// sub-files, and whether every sub-file record of a torrent task succeeded.
struct SCHED_TASK_SNAPSHOT {
    int32_t read_status = 0;  // 0, or the status of the first field that could not be read
    std::string dir, name, url, referrer, cookie, torrent;
    uint8_t cid[20] = {};
    bool has_cid = false;
    std::vector<uint32_t> indexes;
    bool subfiles_complete = false;
};

// Reads the snapshot; returns its read_status (the fields read before a
// failure stay filled).
int32_t scheduler_read_task(TASK_HANDLE* t, SCHED_TASK_SNAPSHOT* out);
// Starts a task now: 0, SCHED_ERR_WAITING (left waiting), or an engine
// creation error (the task failed with it).
int32_t scheduler_start_task(TASK_HANDLE* t);
// The same from a snapshot taken by the caller (null: read it here, once
// the task may start).
int32_t scheduler_start_task_from(TASK_HANDLE* t, const SCHED_TASK_SNAPSHOT* snapshot);
int32_t scheduler_set_max_running(uint32_t n);
uint32_t scheduler_max_running(void);
// Stops the running task started last and puts it back to waiting.
int32_t scheduler_stop_newest(void);
// A running task leaves the table, its engine task is stopped and deleted;
// it becomes paused, or success when its file is complete and checked.
int32_t task_stop_and_pause(TASK_HANDLE* t);
// Every waiting task becomes paused (network lost); the queue counts as exhausted.
int32_t scheduler_pause_all_waiting(void);
// Takes a task out of the running table without changing its state, and
// stops and deletes its engine task before it returns (the task's files are
// then free to be removed).
int32_t scheduler_forget_task(TASK_HANDLE* t);
// Restarts the tasks of the store's running snapshot once (auto start).
int32_t scheduler_restart_snapshot(void);
// A running task got a pause request: the next pass stops it.
void scheduler_note_pause(void);
// Marks the queue as worth walking again.
void scheduler_wake(void);

// Hands one stored server-resource record (extra record of kind 1: a 40-byte
// head whose second word is the file index, then URL, referrer and cookie,
// each ended by NUL) to an engine task; 0 or the engine's error.
int32_t scheduler_add_resource(uint32_t engine_task, const uint8_t* record, uint32_t length);

uint32_t scheduler_running_count(void);
// 1 when the task has an entry in the running table.
int32_t scheduler_is_running(uint32_t task_id);
// The engine task of a running task, 0 when none.
uint32_t scheduler_engine_task(uint32_t task_id);

// Any thread: copies the entry's public fields. 0; OZR_ERR_INVALID_TASK_ID
// when the task does not run; SCHED_ERR_TABLE_BUSY when the table stayed busy.
int32_t scheduler_get_running_info(uint32_t task_id, OZR_RUNNING_TASK_INFO* out);
// Any thread: the engine task of a running task (0 with the same errors).
int32_t scheduler_engine_task_of(uint32_t task_id, uint32_t* engine_task);

// 1 when the task's file is complete and checked: a torrent task whose every
// selected sub-file succeeded, or another task whose final file exists with
// its full size and no ".vx" download file beside it.
int32_t task_file_is_complete(TASK_HANDLE* t);
// The same from a snapshot of the task (scheduler_read_task).
int32_t task_snapshot_is_complete(TASK_HANDLE* t, const SCHED_TASK_SNAPSHOT& snapshot);
