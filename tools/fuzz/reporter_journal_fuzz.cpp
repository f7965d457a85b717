// libFuzzer harness: the reporter's user-action journal "uac" (file in a
// temp folder): one more action appended (the torn-tail check, a full
// journal), a batch read from it and its acknowledgement. The reporter is not
// running, so the batch is read and then dropped.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runtime/pw_init.h"
#include "engine/services/reporter_user_action.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/reporter_journal_fuzz_XXXXXX";
    g_dir = mkdtemp(tmpl);
    pw_init((g_dir + "/log.conf").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string path = g_dir + "/uac";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    reporter_set_user_action_dir(g_dir.c_str(), static_cast<uint32_t>(g_dir.size()));
    reporter_add_user_action(1, 2, "fuzz", 4);
    reporter_send_user_actions();
    reporter_on_user_actions_sent();
    reporter_send_user_actions();
    return 0;
}
