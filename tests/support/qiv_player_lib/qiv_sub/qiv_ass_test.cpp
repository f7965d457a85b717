// Tests of the libass start-up glue.
#include "qiv_sub/qiv_ass.h"

#include <ass/ass.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qiv_player/qiv_platform.h"

namespace {

std::string take_path(char* p) {
    std::string s = p ? p : "(null)";
    qiv_free(p);
    return s;
}

TEST(QivAss, GetPathIsTheNameItself) {
    EXPECT_EQ(take_path(qiv_get_path("fonts")), "fonts");
    EXPECT_EQ(take_path(qiv_get_path(nullptr)), "");
    // The 260-byte string keeps its terminator for any name.
    const std::string long_name(1000, 'f');
    EXPECT_EQ(take_path(qiv_get_path(long_name.c_str())), long_name.substr(0, 259));
}

TEST(QivAss, InitMakesAConfiguredLibrary) {
    qiv_ass_force_reload = 0;
    ASS_Library* library = qiv_ass_init();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(qiv_ass_force_reload, 1);
    // libass reports through the sink while it reads a broken track.
    const char junk[] = "[Script Info]\nScriptType: v9.99\n[Events]\nFormat: Nonsense\nDialogue: x,y\n";
    char copy[sizeof(junk)];
    std::memcpy(copy, junk, sizeof(junk));
    ASS_Track* track = ass_read_memory(library, copy, sizeof(junk) - 1, nullptr);
    if (track) ass_free_track(track);
    ass_library_done(library);
}

}  // namespace
