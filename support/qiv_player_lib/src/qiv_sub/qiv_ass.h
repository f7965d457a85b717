// libass start-up for the subtitle support: one library object with its fonts
// folder and a message sink that hands libass's messages to the log (module
// "ass"; libass's levels 0-1 are errors, 2-3 warnings, 4-5 information, the
// rest debug), keeping nothing.
#pragma once

#include <cstdarg>
#include <cstdint>

struct ass_library;
typedef struct ass_library ASS_Library;

// The glue's force-reload flag (1 after qiv_ass_init).
extern int qiv_ass_force_reload;

ASS_Library* qiv_ass_init();
void qiv_ass_message_sink(int level, const char* format, va_list args, void* data);
// The log level of a libass message level.
int32_t qiv_ass_log_level(int level);
// A new 260-byte string: the library's configuration folder (empty) followed
// by name; the caller frees it with qiv_free.
char* qiv_get_path(const char* name);
