// Reporter user actions and online report: the journal of user actions (the
// file "uac" in the user-action directory), sent in batches of up to ten
// records to the embedded-report hub, the online report that tells the service
// the device runs the engine, and the application's identity (product,
// version, partner) in the engine's version text and in every user action.
//
// The journal outlives the process: a record is appended (and flushed) when
// the action happens and leaves the file only when the hub has acknowledged
// its batch. The sends run on the engine thread, on channel 5 and driven by
// the reporter's online timer; the directory is set and the exit action
// written by the download manager's start and stop on their own thread, so
// the file is used under a lock.
#pragma once

#include <cstdint>

constexpr uint32_t REPORTER_UAC_DIR_MAX = 492;         // user-action directory path
constexpr uint64_t REPORTER_UAC_FILE_MAX = 1023999;    // bytes before a record is added
constexpr uint32_t REPORTER_UAC_HEAD_SIZE = 16;        // u64 first unacknowledged offset, u64 batch end
constexpr uint32_t REPORTER_UAC_RECORD_HEAD = 12;      // u32 1, u32 0, u32 L
constexpr uint32_t REPORTER_UAC_WORK_SIZE = 2048;      // a record is shorter, a batch fits it
constexpr uint32_t REPORTER_UAC_BATCH_RECORDS = 10;    // records in one batch at most
constexpr uint32_t REPORTER_UAC_RECORD_L_MAX = 2024;   // the longest L that fits a batch
constexpr uint32_t REPORTER_UAC_COMPRESS_ROOM = 1024;  // a compressed batch fits it
constexpr uint32_t REPORTER_CMD_USER_ACTIONS = 9101;
constexpr uint32_t REPORTER_CMD_ONLINE = 9103;

// Sources and actions the engine itself writes.
constexpr int32_t REPORTER_SOURCE_ENGINE = 0;
constexpr int32_t REPORTER_SOURCE_PLAYER = 1;
constexpr int32_t REPORTER_ACTION_VERSION_CHANGED = 1;
constexpr int32_t REPORTER_ACTION_STARTED = 2;
constexpr int32_t REPORTER_ACTION_EXIT = 3;

// Sets the user-action directory (stored with "/" appended). 0, or -1 when
// the path is missing or longer than 492 characters. Called by the download
// manager's start.
int32_t reporter_set_user_action_dir(const char* path, uint32_t length);
// Appends one record to the journal. 0; -1 when the directory is not set or
// the record could not go out in a batch (L above 2,024); 2298 when the
// journal cannot be made room in; or a file error.
int32_t reporter_add_user_action(int32_t source, int32_t action, const void* data, uint32_t length);
// Adds the exit action (source 0, action 3) when the directory is set; 0.
// Called by the download manager's stop.
int32_t reporter_report_exit(void);
// Back end of the engine's version-changed call: action 1 when the journal
// does not exist yet or changed is not 0, then action 2. 0.
int32_t reporter_on_version_changed(int32_t changed);
// Back end of the engine's UI-version call: stores the partner id (for the
// reports and the user actions) and sets the engine's version suffix to
// "<product id>_<version>@<model>_<system version>" (at most 63 characters).
// 0, 1624 for a null version, or the error of pw_get_os_version.
int32_t reporter_set_ui_info(const char* version, int32_t product_id, int32_t partner_id);

// Called by the online timer (engine thread): the online report (command
// 9103) and the next batch of user actions (command 9101), queued on channel 5.
int32_t reporter_send_online_report(void);
int32_t reporter_send_user_actions(void);
// Called by the channel when a 9102 reply has accepted a batch: the batch
// leaves the journal and the next one goes out.
int32_t reporter_on_user_actions_sent(void);

// From a thread other than the engine thread: runs reporter_add_user_action
// on the engine thread and waits for its result; -1 when the engine thread
// does not run. The engine's user-action entry is built on it.
int32_t reporter_post_user_action(int32_t source, int32_t action, const void* data, uint32_t length);
