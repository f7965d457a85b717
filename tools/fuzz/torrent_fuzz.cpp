// libFuzzer harness: the torrent readers. The summary reader over memory in
// three switch modes, and the engine's reader of a task (both passes through
// a 16-byte window, refilled from a file) over the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/p2p/ozr_torrent.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/settings.h"

namespace {
// Stays empty when mkstemp fails; each run then stops after the in-memory reader.
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ozr_torrent_module_init();
    settings_init();
    // Set after the settings start and before the torrent module does, so the module finds the
    // small window whenever it reads the key.
    settings_set_int("bt.seed_read_max_len", 16);
    torrent_module_init();
    char tmpl[] = "/tmp/torrent_fuzz_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) {
        // Only the name is needed: each run reopens the file with "wb", which also cuts off what a
        // longer earlier input left.
        close(fd);
        g_path = tmpl;
        std::atexit([] { unlink(g_path.c_str()); });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 18) return 0;
    // Steps of two give modes 1, 3 and 5.
    for (uint32_t mode = 1; mode <= 5; mode += 2) {
        OZR_TORRENT_INFO* info = nullptr;
        if (ozr_torrent_parse_buffer(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), mode, &info) ==
            0) {
            ozr_torrent_free_info(info);
        }
    }
    if (g_path.empty()) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    uint32_t encoding = 0, count = 0;
    char title[512];
    // Goes in as the capacity, 512, and is used below as the title's length.
    uint32_t title_len = sizeof(title);
    if (torrent_prescan(g_path.c_str(), 2, &encoding, &count, title, &title_len) != 0) return 0;
    TORRENT* t = nullptr;
    if (torrent_create(&t, 2, nullptr) != 0) return 0;
    // A length that leaves no room for a terminator counts as no title: 511 is passed on, 512
    // becomes 0.
    torrent_set_title(t, title, title_len < sizeof(title) ? title_len : 0);
    torrent_set_encoding(t, encoding);
    if (torrent_parse_file(t, g_path.c_str()) == 0) {
        // The cap of 64 bounds the time spent on an input that declares very many files.
        for (uint32_t i = 0; i < torrent_get_file_num(t) && i < 64; ++i) {
            TORRENT_FILE_INFO* file = nullptr;
            torrent_get_file_info(t, i, &file);
        }
    }
    // Reached after a failed parse too, so the task is released either way.
    torrent_destroy(t);
    return 0;
}
