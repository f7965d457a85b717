// Engine settings store: an in-memory table of dotted text keys and text
// values ("connect_manager.max_pipe_num"). A read of a missing key records the
// caller's default. Any thread may call it.
#pragma once

#include <cstdint>

constexpr uint32_t SETTINGS_TEXT_SIZE = 256;  // key and value: at most 255 characters

struct SETTINGS_ENTRY {
    char key[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
};

int32_t settings_init(void);
int32_t settings_uninit(void);
// value: a 256-byte buffer holding the default; receives the stored value.
int32_t settings_get_str(const char* key, char* value);
// number / flag hold the default on entry.
int32_t settings_get_int(const char* key, int32_t* number);
int32_t settings_get_bool(const char* key, int32_t* flag);
int32_t settings_set_str(const char* key, const char* value);
int32_t settings_set_int(const char* key, int32_t number);
int32_t settings_set_bool(const char* key, int32_t flag);
