// The statistics events' tables: each event's rows (key, source, filled by
// the builder or by the completion), its reset of the report data and its
// completion, in the field-table form of FZLogicReport. The events of the
// start, the account and the settings; of the browser and cloud play; of the
// Wi-Fi share, the external screen and the screen lock; of the offline space;
// of the file box, the local downloads and the cache folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "statistics/FZLogicReport.h"

namespace FZReportEventTables {

// Puts every built-in event's rows into the field table, leaving an event
// that already has rows as it is (a test may stand in for one).
void install();

void installAccountEvents();
void installWebVodEvents();
void installShareEvents();
void installOstrelEvents();
void installCaddraLocalEvents();

// ---- the words of the tables ----

// The common field "u1" to "u6" by number (1 to 6): peer id, application
// version, channel, system version, user id, time stamp; an empty text is
// absent and ends the record.
FZReportField common(int number);
// "u1" to "u<last>" of the common fields.
std::vector<FZReportField> commonUpTo(int last);
// The row of a key that the completion fills.
FZReportField atEnd(const std::string& key);

// "%d" of the error's code; "0" without an error.
std::string resultCode(const std::shared_ptr<NSError>& error);
// "%d" of the network state (0 none, 1 Wi-Fi, 2 cellular).
std::string networkState();
// Whole seconds since 1970 as decimal text.
std::string timeStamp();
// The stored "lastUserIdForReport", "0" when none.
std::string lastUserId();
// "1" when set, "0" when not.
std::string flag(bool set);
// A text of more than 254 UTF-8 bytes as its first 84 characters, never cut
// inside a "%XX" escape; a shorter text as it is.
std::string shortened(const std::string& text);
// Percent-escaped as a URL text in UTF-8: spaces, "%", other characters that
// may not appear in an address and every non-ASCII byte become "%XX"; the
// address's own syntax characters ("/", ":", "?", "&", "=", "@", ...) stay.
std::string escaped(const std::string& text);
// nullopt for an empty text (an absent value).
std::optional<std::string> present(const std::string& text);
// The extension of a name: the text after the last dot of its last path
// component; "" when there is none.
std::string extension(const std::string& name);
// Free bytes of a quota: total minus used, 0 when more is used than the
// total (never a wrapped difference).
uint64_t freeOf(uint64_t total, uint64_t used);

}  // namespace FZReportEventTables
