// The offline-space commands that travel as XML (the sub-file list of a
// BitTorrent task and the play addresses of a file): their back ends,
// requests and reply handlers; and the one entry by which the client's
// dispatcher reaches the reply handlers of this side (XML commands, page
// detection, rule files), with the start and stop of their state.
//
// Download manager's thread.
#pragma once

#include <cstdint>

#include "engine/services/ostrel_client.h"
#include "engine/services/ostrel_xml.h"

// ---- requests of the client's state ----
// The "user" element of the signed-in user.
void ostrel_xml_user(const OSTREL_CLIENT* client, OSTREL_XML_USER* user);
// The request documents into the request's body (compressed when the
// request is marked so); 0, -1 or 1624.
int32_t ostrel_xml_build_bt_list(const OSTREL_CLIENT* client, OSTREL_REQUEST* request);
int32_t ostrel_xml_build_play_url(const OSTREL_CLIENT* client, OSTREL_REQUEST* request);
// Reading a request's reply file: 0 or the inflation error; the reading's
// own result in the state's head.
int32_t ostrel_xml_read_bt_list(OSTREL_REQUEST* request, OSTREL_XML_BT_LIST_READ* state);
int32_t ostrel_xml_read_play_url(OSTREL_REQUEST* request, OSTREL_XML_PLAY_URL_READ* state);
// The result an XML reply's handler gives: the HTTP end code, else the
// reader's error, else a bad HTTP status, else the reading's result.
int32_t ostrel_xml_reply_result(const OSTREL_REQUEST* request, int32_t reader_rc, int32_t read_result);

// ---- back ends ----
int32_t ostrel_request_bt_file_list(const OZR_OSTREL_BT_LIST_PARAM* param, uint32_t* action_id);
int32_t ostrel_get_play_url(const OZR_OSTREL_PLAY_URL_PARAM* param, uint32_t* action_id);

// ---- reply handlers (types 2 and 4) ----
void ostrel_on_bt_list_reply(OSTREL_REQUEST* request);
void ostrel_on_play_url_reply(OSTREL_REQUEST* request);

// ---- the client's hooks ----
// Hands a finished request of type 2, 4, 12, 14 or 15 to its handler (which
// frees it) and gives 1; 0 for any other type (nothing done).
int32_t ostrel_xml_on_reply(OSTREL_REQUEST* request);
// The client's start (the rule-file timers) and stop (the timers cancelled,
// both rule sets removed, the detection state freed).
int32_t ostrel_xml_on_init(void);
void ostrel_xml_on_uninit(void);
// The first "cookie" value that a sub-file list gave ("" when none).
const char* ostrel_xml_bt_cookie(void);
