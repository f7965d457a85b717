// Torrent reader of the download manager: its own instance of the torrent
// summary reader (torrent.h), with its own pools, a fixed 1,024-byte window
// and its own default encoding switch mode, used on the download manager's
// thread only. It gives the same summary as the engine's
// torrent_read_summary for the same file and mode.
#pragma once

#include <cstdint>

#include "engine/p2p/torrent.h"

// Module start and stop; reading is allowed only in between (15407 otherwise).
int32_t ozr_torrent_module_init();
int32_t ozr_torrent_module_uninit();

// Sets the default switch mode used for mode 5 (1 at init); 15368 above 5.
int32_t ozr_torrent_set_encoding_mode(uint32_t mode);

// Reads the torrent at path into a new summary (*info, null on failure).
// 0; 1624 null argument; 15368 mode above 5; 15407 not initialised;
// 15361 missing file; 15362 malformed torrent; 15363 file too big;
// 15369..15375 text conversion failures; 1424 a directory path too long.
int32_t ozr_torrent_parse_file(const char* path, uint32_t mode, OZR_TORRENT_INFO** info);
// The same for a torrent held in memory (a torrent built from metadata):
// 15362 for an empty buffer, 15363 above the largest torrent file.
int32_t ozr_torrent_parse_buffer(const char* data, uint32_t length, uint32_t mode, OZR_TORRENT_INFO** info);

// Frees a summary with every name and path; null accepted; 0.
int32_t ozr_torrent_free_info(OZR_TORRENT_INFO* info);
