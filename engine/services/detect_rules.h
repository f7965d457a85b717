// The detection rule files: "detect_regex_config.xml" and
// "detect_string_config.xml", read into the page scanner's rule sets
// (regular-expression sites and substring sites) and installed there; the
// string set always ends with one built-in site. Runs on the download
// manager's thread.
//
// A file that is not well formed, larger than DETECT_RULES_MAX_FILE, nested
// deeper than the XML readers allow or holding more than
// DETECT_RULES_MAX_ITEMS sites and rules is not read: the installed set
// stays.
#pragma once

#include <cstdint>

#include "engine/manager/res_detect.h"
#include "engine/services/ostrel_client.h"

constexpr char DETECT_RULES_REGEX_FILE[] = "detect_regex_config.xml";
constexpr char DETECT_RULES_STRING_FILE[] = "detect_string_config.xml";
constexpr uint64_t DETECT_RULES_MAX_FILE = 1024 * 1024;
constexpr uint32_t DETECT_RULES_MAX_ITEMS = 4096;
// The fetch cycle of each file, and the retry when a fetch cannot start.
constexpr uint32_t DETECT_RULES_FIRST_FETCH_MS = 5000;
constexpr uint32_t DETECT_RULES_REFETCH_MS = 7200000;
constexpr uint32_t DETECT_RULES_RETRY_MS = 5000;
// The configuration host that serves both files (settings
// "detect.config_host" and "detect.config_port").
constexpr char DETECT_RULES_HOST_DEFAULT[] = "config.nimbera.invalid";

// Read a rule file. 0 with *set the site list (null when the file has no
// "special_websites_for_detect"), or the reading's error with *set null.
int32_t detect_rules_read_regex(const char* path, DETECT_RULE_SET** set);
int32_t detect_rules_read_string(const char* path, DETECT_RULE_SET** set);
// Appends the built-in BitTorrent index site (creating the list when *set
// is null); 0 or 1025.
int32_t detect_rules_append_builtin_site(DETECT_RULE_SET** set);
// Frees a set that was not installed (null is fine).
void detect_rules_free_set(DETECT_RULE_SET* set);

// What the two reply handlers do with a finished fetch: ok is 1 when the
// download succeeded and path names the downloaded file.
// Regex: a good download that reads installs its list (an absent list only
// removes the installed set); anything else keeps the installed set.
int32_t detect_rules_apply_regex(int32_t ok, const char* path);
// String: a failed download falls back to folder_copy (the folder's own
// "detect_string_config.xml", or null); a file that reads gets the built-in
// site and is installed. 0 when a set was installed, else the error.
int32_t detect_rules_apply_string(int32_t ok, const char* path, const char* folder_copy);

// ---- fetching (offline-space requests of types 14 and 15) ----
// "http://<host>:<port>/<file>" of the configuration host's settings.
int32_t detect_rules_url(const char* file, char* out, uint32_t size);
// Build the GET request of the file and send it (it then waits among the
// client's pending requests); 0, or the error of a step (the request freed).
int32_t detect_rules_fetch_regex(void);
int32_t detect_rules_fetch_string(void);
// Reply handlers of types 14 and 15 (they free the request).
void detect_rules_on_regex_reply(OSTREL_REQUEST* request);
void detect_rules_on_string_reply(OSTREL_REQUEST* request);
// The two fetch timers: first fetch 5 s after the start, then every two
// hours; a fetch that cannot start removes that file's set and tries again
// after 5 s. Stopping cancels both and removes both sets.
int32_t detect_rules_start_timers(void);
void detect_rules_stop_timers(void);
