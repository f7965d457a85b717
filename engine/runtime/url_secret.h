// Passwords of the URLs the engine keeps in its files (the task store, the
// state files of downloads). The password of the "user:password@" part of an
// http, https or ftp URL is never written in the clear: the stored URL has
// the byte 0x01 in place of the ':' before the password, and the password
// enciphered byte for byte, each byte shifted within the bytes a password
// can hold by a key stream of AES-256 in counter mode, keyed by the 32 bytes
// of a key file (0600) and tweaked by a number the caller gives (the task id
// in the task store). A stored URL keeps the length of the clear one, so
// the layout of the files that hold it does not change. A URL stored with
// its ':' (written before) reads as it stands, and so does an obscured one
// whose key file is gone (its password is lost).
#pragma once

#include <cstdint>

constexpr char URL_SECRET_SEPARATOR = '\x01';
constexpr uint32_t URL_SECRET_KEY_BYTES = 32;

// load/obscure results besides 0.
constexpr int32_t URL_SECRET_NO_KEY_FILE = 1;  // no key file named
constexpr int32_t URL_SECRET_KEY_UNREADABLE = 2;
constexpr int32_t URL_SECRET_KEY_UNWRITABLE = 3;

// Names the key file (null or "" for none); a new name forgets the key held.
void url_secret_set_key_file(const char* path);
// The key is read again from the key file at its next use.
void url_secret_forget_key(void);

// Where the password of a URL of n bytes lies: [begin, end), the separator
// (':' or URL_SECRET_SEPARATOR) at begin - 1. False when it has none.
bool url_secret_find_password(const char* url, uint32_t n, uint32_t* begin, uint32_t* end);
// True when the URL holds a password in the clear.
bool url_secret_has_clear_password(const char* url, uint32_t n);

// Copies the URL (n bytes) into out (n bytes) with its password obscured,
// making the key file when there is none. 0 (also for a URL without a clear
// password), or a status above when the key cannot be had.
int32_t url_secret_obscure(const char* url, uint32_t n, uint32_t tweak, char* out);
// Gives an obscured password of a URL (n bytes, in place) back; false when
// it stays obscured (no key).
bool url_secret_reveal(char* url, uint32_t n, uint32_t tweak);
