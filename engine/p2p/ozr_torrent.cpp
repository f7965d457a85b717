// Torrent reader of the download manager: an instance of the summary reader.
#include "engine/p2p/ozr_torrent.h"

#include "engine/p2p/p2p_errcode.h"

namespace {

// Keeps a separate TORRENT_READER for the download manager and runs the shared torrent reader on
// it, so its pools and default mode stay apart from those of the engine's instance.
TORRENT_READER g_reader{};

}  // namespace

int32_t ozr_torrent_module_init() { return torrent_reader_init(&g_reader, 1, TORRENT_DEFAULT_WINDOW); }

int32_t ozr_torrent_module_uninit() { return torrent_reader_uninit(&g_reader); }

int32_t ozr_torrent_set_encoding_mode(uint32_t mode) {
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    // Applies to reads started later with mode 5; unlike the engine's switch, it is not written to
    // the settings.
    g_reader.default_mode = mode;
    return 0;
}

int32_t ozr_torrent_parse_file(const char* path, uint32_t mode, OZR_TORRENT_INFO** info) {
    return torrent_reader_read_summary(&g_reader, path, mode, info);
}

int32_t ozr_torrent_parse_buffer(const char* data, uint32_t length, uint32_t mode, OZR_TORRENT_INFO** info) {
    return torrent_reader_read_summary_buffer(&g_reader, data, length, mode, info);
}

int32_t ozr_torrent_free_info(OZR_TORRENT_INFO* info) { return torrent_free_summary(info); }
