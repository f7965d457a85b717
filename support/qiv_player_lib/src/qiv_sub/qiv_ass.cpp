// libass start-up for the subtitle support.
#include "qiv_sub/qiv_ass.h"

#include "qiv_player/qiv_platform.h"

#include <ass/ass.h>

#include <cstdio>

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

void qiv_ass_message_sink(int /*level*/, const char* format, va_list args, void* /*data*/) {
    if (!format) return;
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return;
    auto* text = static_cast<char*>(qiv_malloc(static_cast<size_t>(length) + 1));
    if (!text) return;
    va_list write;
    va_copy(write, args);
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, write);
    va_end(write);
    // Messages are neither shown nor kept.
    qiv_free(text);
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
    qiv_free(fonts);
    return library;
}
