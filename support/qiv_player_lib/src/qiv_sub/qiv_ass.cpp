// libass start-up for the subtitle support.
#include "qiv_sub/qiv_ass.h"

#include "qiv_player/qiv_platform.h"

#include <ass/ass.h>

#include <cstdio>
#include <cstring>

#include "platform/log.h"

// Sets up libass for the subtitle support and carries its messages into the log. qiv_ass_init
// takes the fonts path from qiv_get_path, registers qiv_ass_message_sink and sets the force-reload
// flag even when libass gave no library. The sink asks qiv_ass_log_level for the level first, so a
// message the log would drop is never formatted.
int qiv_ass_force_reload = 0;

namespace {

constexpr size_t kPathSize = 260;
// The library's configuration folder: none, so paths stay relative.
constexpr const char* kConfigFolder = "";

}  // namespace

char* qiv_get_path(const char* name) {
    auto* path = static_cast<char*>(qiv_malloc(kPathSize));
    if (!path) return nullptr;
    std::snprintf(path, kPathSize, "%s%s", kConfigFolder, name ? name : "");
    return path;
}

int32_t qiv_ass_log_level(int level) {
    if (level <= 1) return LOG_LEVEL_ERROR;  // fatal, error
    if (level <= 3) return LOG_LEVEL_WARN;
    if (level <= 5) return LOG_LEVEL_INFO;
    return LOG_LEVEL_DEBUG;  // verbose and debug
}

void qiv_ass_message_sink(int level, const char* format, va_list args, void* /*data*/) {
    if (!format) return;
    const int32_t ours = qiv_ass_log_level(level);
    if (!log_enabled(ours)) return;
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length <= 0) return;
    // vsnprintf returns the length before truncation, so the text is measured again: a
    // 2000-character message leaves 1023 here.
    size_t n = strnlen(text, sizeof text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    log_write(ours, "ass", "%s", text);
}

ASS_Library* qiv_ass_init() {
    char* fonts = qiv_get_path("fonts");
    ASS_Library* library = ass_library_init();
    if (library) {
        ass_set_message_cb(library, qiv_ass_message_sink, nullptr);
        ass_set_fonts_dir(library, fonts);
        ass_set_extract_fonts(library, 1);
        ass_set_style_overrides(library, nullptr);
    }
    qiv_ass_force_reload = 1;
    // libass keeps its own copy of the folder name, so the path can go now.
    qiv_free(fonts);
    return library;
}
