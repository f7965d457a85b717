// The application's text helpers: emptiness tests, size texts, character
// tests of user names and passwords, address checks and the site-tag filter.
// Texts are UTF-8; "nil" is std::nullopt. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

// Size text of a byte count: below 1,000 "999B"; below 1,048,576 "%.1fK"
// (count / 1,024); below 2^30 "%.1fM"; below 2^40 "%.1fG"; else "%.1fT".
std::string fz_stringWithFileSize(uint64_t size);

namespace NSString_FZ {

// YES for nil and for "".
bool nullForString(const std::optional<std::string>& text);
// YES for nil and ""; with cleanWhiteSpace also for a text of nothing but
// white space and line breaks.
bool isEmptyString(const std::optional<std::string>& text, bool cleanWhiteSpace = true);

// YES when any UTF-16 unit of the text is above 224, that is any character
// above U+00E0: not only Chinese but also most accented Latin letters, and
// every character outside the BMP. The login and registration screens use
// it to refuse user names and passwords that the service does not take; it
// is not a test for Chinese script. Bytes that are not UTF-8 count as such
// characters.
bool containChineseWord(std::string_view text);
// YES when the text holds a letter "A" to "Z".
bool containCapitalWord(std::string_view text);
// YES when the text holds a blank (code 32).
bool containBlankSpace(std::string_view text);
// YES when splitting at "." gives at least two parts and neither the first
// nor the last is empty ("a.b", not "ab", ".a" or "a.").
bool legalStrURL(std::string_view text);
// YES when the text is a well-formed absolute URL with a scheme and a host.
bool isLegalURL(std::string_view text);
// The text with every occurrence of each string of the array removed,
// taking the array from its last element to its first; non-string elements
// are ignored. The text unchanged for an empty array.
std::string filterWebString(std::string_view text, const ValueArray& tags);

}  // namespace NSString_FZ
