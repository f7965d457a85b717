// The download manager's persistent settings: one small text file "ozr.cfg"
// of "key=value" lines in the download manager's data directory, loaded once
// at start and rewritten whole after every change.
//
// Reading a key that is not in the file stores the caller's default and
// rewrites the file, so the file shows every setting ever asked for. Keys are
// compared exactly; the first entry with a key is the one read and changed.
// Keys and values hold at most 255 characters.
//
// A rewrite goes to "ozr.cfg.tmp", is flushed to disk and then renamed over
// "ozr.cfg", so the file on disk always holds either the previous or the new
// complete contents, even when the process dies in the middle.
//
// Getters and setters may be called from any thread (one mutex guards the
// store and the rewrite); init and uninit run while nothing else uses it.
#pragma once

#include <cstdint>

constexpr const char* OZR_SETTINGS_FILE_NAME = "ozr.cfg";

// Where the store finds the download manager's data directory
// (ozr_get_system_path of the download manager). Registered by the download
// manager before ozr_settings_init; null (the default) means "not set".
typedef const char* (*OZR_SYSTEM_PATH_FN)(void);
int32_t ozr_settings_set_path_source(OZR_SYSTEM_PATH_FN fn);

// Builds the store and loads the file (a missing file is created empty; the
// load's status is not returned). 0 at once when the store already exists.
int32_t ozr_settings_init(void);
// Rewrites the file and releases the store; a later init reloads the file.
// 0, or the status of a failed rewrite.
int32_t ozr_settings_uninit(void);

// Get-or-insert. value: a buffer of at least 256 bytes holding the default;
// receives the stored value when the key is present (0 returned). When
// absent, key and default (trimmed) are added, the file is rewritten and the
// rewrite's status returned; the buffer keeps the default.
int32_t ozr_settings_get_str(const char* key, char* value);
// *value holds the default on entry; left as it was on an error status.
int32_t ozr_settings_get_int(const char* key, int32_t* value);
int32_t ozr_settings_get_bool(const char* key, int32_t* value);

// Present key: value replaced (cut to 255 characters, not trimmed); absent
// key: added with key and value trimmed. The file is rewritten either way;
// the rewrite's status is returned.
int32_t ozr_settings_set_str(const char* key, const char* value);
int32_t ozr_settings_set_int(const char* key, int32_t value);
int32_t ozr_settings_set_bool(const char* key, int32_t value);

// Coalesced rewrites: between begin and end, the getters and setters called
// on the thread that began change the store only and return 0 for the
// rewrite; end rewrites the file once when something changed and returns
// that rewrite's status (0 when nothing changed). A call on another thread
// meanwhile rewrites at once, with every change made so far. Nests; only the
// outermost end rewrites. Meant for a start-up that reads and resets many
// settings: what the file holds once end returns is what the calls one by one
// would have left.
int32_t ozr_settings_defer_begin(void);
int32_t ozr_settings_defer_end(void);
