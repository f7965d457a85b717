// Reporter task reports: the seventeen commands that report a download task
// to the service's hubs when it stops, finishes or fails (and a cloud play
// when it closes). Each operation fills its command from the task and the
// engine's global values (peer id, version, partner id, local address,
// network type), lays it out in its envelope with the HTTP head in front and
// queues the packet on its channel (reporter_enqueue). Engine thread only.
//
// The task is handed over as a record of what the reports read of it: the
// task code fills the record from its task head, its data side and its connect
// manager just before the call (pointers in it need to live only during the
// call). Every operation returns 0 (also when it decides not to report) or
// the error that stopped it; nothing is queued then, and nothing is retried.
#pragma once

#include <cstdint>

#include "engine/kernel/task_report_record.h"

// play_stat: REPORTER_PLAY_STAT_COUNT values, or null for all zero.
int32_t reporter_report_p2sp_task_3009(const REPORTER_P2SP_TASK* task);
int32_t reporter_report_p2sp_task_3011(const REPORTER_P2SP_TASK* task);
int32_t reporter_report_p2sp_task_2005(const REPORTER_P2SP_TASK* task);
int32_t reporter_report_p2sp_task_2101(const REPORTER_P2SP_TASK* task);
int32_t reporter_report_p2sp_task_2107(const REPORTER_P2SP_TASK* task);
int32_t reporter_report_p2sp_task_5101(const REPORTER_P2SP_TASK* task, const uint32_t* play_stat);
int32_t reporter_report_bt_task_4003(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t reporter_report_bt_task_4007(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t reporter_report_bt_task_2105(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t reporter_report_bt_task_2109(const REPORTER_BT_TASK* task, uint32_t file_index);
int32_t reporter_report_bt_task_4011(const REPORTER_BT_TASK* task);
int32_t reporter_report_bt_task_2103(const REPORTER_BT_TASK* task);
int32_t reporter_report_bt_task_5103(const REPORTER_BT_TASK* task);
int32_t reporter_report_bt_file_5105(const REPORTER_BT_TASK* task, uint32_t file_index, const uint32_t* play_stat,
                                     uint32_t flag);
int32_t reporter_report_emule_task_5003(const REPORTER_EMULE_TASK* task);
int32_t reporter_report_emule_task_5005(const REPORTER_EMULE_TASK* task);
// reason: 1 stopped while running, 3 file checked, 4 failed.
int32_t reporter_report_emule_task_5107(const REPORTER_EMULE_TASK* task, const uint32_t* play_stat, uint32_t reason);

// URL text without the user name and password ("scheme://user:pw@host/..."
// becomes "scheme://host/..."), at most size - 1 characters.
void reporter_strip_url_user(const char* url, char* out, uint32_t size);
