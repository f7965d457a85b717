// The player library's public entry points, as the application's player
// bridge sees them: library-wide switches, the commands that drive an instance
// (they only post to the instance's main queue), the registration of the
// callback tables, the getters, and the media-information worker's start and
// stop. Status codes, states, commands, callback slots and the instance record
// are those of qiv_core.h; the library start and instance creation
// (qiv_init, qiv_uninit, qiv_create_instance) are declared there too.
#pragma once

#include <cstdint>

#include "qiv_decoder/qiv_dec.h"
#include "qiv_player/qiv_core.h"
#include "qiv_player/qiv_gmt.h"
#include "qiv_sub/qiv_sub_manager.h"

struct tagLoadParam;  // the 3,352-byte open request of the stream layer

// FFmpeg's codec id of WMA version 2 sound (AV_CODEC_ID_WMAV2).
constexpr int32_t QIV_CODEC_ID_WMAV2 = 86024;

// The internal engine URL that designates an instance's copy of its open
// request: QIV_LOAD_URL_PREFIX, then "<handle>l/<length>/". It carries the
// instance's handle (never an address): the stream layer recognises the
// prefix and takes the request from the instance with that handle.
constexpr const char* QIV_LOAD_URL_PREFIX = "http://qiv-load-request.invalid/";

// ------------------------------------------------------------- library --
int32_t qiv_set_option(int32_t value);  // -> 1, ignores its argument
int32_t qiv_gmt_init();                 // 0, 1 or 12
void qiv_gmt_uninit();
int32_t qiv_set_play_effect(const tagPlayEffect* effect);  // 0, or 1 for NULL
int32_t qiv_reopen_audio_all(int32_t enable);              // 0
int32_t qiv_init_video_rendering(int32_t flag);            // 0
int32_t qiv_is_video_rendering();                          // the global switch
int32_t qiv_set_video_rendering(int32_t enable);           // 0
int32_t qiv_get_output_pix_fmt(int32_t* type);             // 0

// --------------------------------------------------- instance commands --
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
