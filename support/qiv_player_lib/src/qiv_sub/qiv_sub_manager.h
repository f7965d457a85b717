// Subtitle manager: finds subtitle files for a movie, loads the one the user
// picks (a text file, a VobSub pair or a subtitle stream of the movie), recodes
// text files to UTF-8, feeds picture subtitles to the sub-picture decoder and
// answers what is on screen at a given time, as text or as an RGBA bitmap with
// its placement. Each instance with video runs one subtitle thread
// (qiv_sub_thread).
//
// Most of the state is library-wide: one loaded subtitle at a time serves the
// instance that loaded it. That state is guarded by the manager's own lock,
// taken after the instance's subtitle mutex (never before it).
#pragma once

#include <cstdint>

#include "qiv_player/qiv_core.h"
#include "qiv_sub/qiv_sub_reader.h"

// The search result, the info and attribute records, the load request and
// the notice layout are public (qiv_api.h).

// The request of one search thread (1,032 bytes).
struct qiv_sub_search_request {
    tagDecObj* instance;
    char movie_path[QIV_SUB_PATH_SIZE];
    int32_t names_only;
};

// Text files above this size are not loaded.
constexpr int64_t QIV_SUB_MAX_FILE = 0x500000;

// Library start and stop.
void qiv_sub_init();
void qiv_sub_uninit();

// The search: fills and answers the library-wide result record, or NULL.
subtitle_match_context_tag* qiv_sub_search(const qiv_sub_search_request* request);
// Thread body of one search (the request is a qiv_malloc'ed record that the
// thread frees); the result goes to the instance's QIV_SUB_EVT_FOUND slot.
// Searches run one at a time, so the record stays put during the callback.
void* qiv_sub_search_thread(void* request);
// Marks a search of `obj` as started (qiv_find_subtitle_files) and tells
// whether one still runs.
void qiv_sub_search_started(tagDecObj* obj);
void qiv_sub_search_ended(tagDecObj* obj);
int32_t qiv_sub_search_running(tagDecObj* obj);

// The per-instance subtitle thread.
void* qiv_sub_thread(void* instance);

// Loads an external subtitle file; 0 or -1. Called under the subtitle mutex.
int32_t qiv_sub_load_file(tagDecObj* obj, int32_t kind, const char* path);
// Feeds the due picture packets to the sub-picture decoder (subtitle thread).
void qiv_sub_decode_pictures(tagDecObj* obj, double now);
// The core of qiv_get_subtitle_info, called under the subtitle mutex.
void qiv_sub_get_info(tagDecObj* obj, int64_t video_clock_us, subtitle_info_tag* info);
// Decodes the due packets of an embedded text stream (manager lock held).
void qiv_sub_decode_text(tagDecObj* obj, double now);
// Draw callback of the on-screen objects: the sub-picture into the info's
// RGBA bitmap (ctx is the subtitle_info_tag).
void qiv_sub_bitmap_to_rgba(void* ctx, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t* src, uint8_t* srca,
                            int32_t stride);
// Joins a record's lines into one line (two or more lines).
void qiv_sub_join_lines(subtitle_tag* sub);
// The set-current-subtitle operation of the reader's lookup (manager lock held).
// declared in qiv_sub_reader.h: void qiv_sub_set_current(subtitle_tag* sub);

void qiv_sub_set_attribute(tagDecObj* obj, const subtitle_text_attribute_tag* attribute);
void qiv_sub_clear_shown(tagDecObj* obj);
void qiv_sub_release_all();
void qiv_sub_reset_display();
// Releases what was loaded when `obj` is the instance that loaded it (the
// core calls it after the instance's decoder is closed).
void qiv_sub_reset_instance(tagDecObj* obj);
void qiv_sub_on_close();

// The subtitles-on switch.
void qiv_sub_set_on(int32_t on);
int32_t qiv_sub_is_on();

// The notice of the last load (QIV_SUB_NOTICE_SIZE bytes).
const uint8_t* qiv_sub_notice();

// Charset work of the loader.
int32_t qiv_charset_kind(const char* name);
// Recodes `path` to UTF-8 into `destination` (a QIV_SUB_PATH_SIZE buffer that
// holds the target path); when no conversion is needed destination becomes
// path itself. 0 or -1.
int32_t qiv_sub_recode_file(const char* path, char* destination);
// Converts length bytes of input; *output_length holds the output's capacity
// on entry and the bytes written on return. 0 or -1.
int32_t qiv_sub_iconv(const char* from, const char* to, const char* input, int32_t length, char* output,
                      int32_t* output_length);
