// The framework's text helpers: size texts, the emptiness test, a regular
// expression pick, hex values, joining, and URL encoding and decoding. Texts
// are UTF-8; "nil" is std::nullopt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

// A size text: below 1,000 bytes "999B"; below 1,000 K "%.2fK" (bytes / 1,024);
// below 1,000 M "%.2fM" (bytes / 1,048,576); otherwise "%.2fG"
// (bytes / 1,073,741,824).
std::string qe_stringWithFileSize(uint64_t size);

// YES for nil and for a text of nothing but tabs, line feeds, carriage returns
// and spaces (the empty text included).
bool qe_isEmptyString(const std::optional<std::string>& text);

// The first match of the pattern (PCRE2 in UTF mode, no options) in the whole
// text: its first capture group when the pattern has one, else the whole
// match. nil when nothing matches, the first group took no part in the match,
// the pattern is not valid or the text is not UTF-8.
std::optional<std::string> qe_stringFrom(std::string_view text, std::string_view regex);

// The text lower-cased and a leading "0x" dropped, read as hex from the last
// character backwards: "0"-"9" and "a"-"f" count with their value, any other
// character (counted in UTF-16 units) is a zero digit that still takes its
// place. Digits beyond the eighth from the end weigh nothing in an int.
int qe_intValueFromHexString(std::string_view text);

// The texts joined in order with the delimiter between neighbours.
std::string qe_stringFromArray(const std::vector<std::string>& array, std::string_view delimiter);
// The same for an array of values, each read as text (stringValue).
std::string qe_stringFromArray(const ValueArray& array, std::string_view delimiter);

// "key=value" for each pair, both URL-encoded, joined with "&" in the order
// in which the dictionary lists its keys. Values are read as text.
std::string qe_urlEncodedWtihDictionary(const ValueDictionary& dictionary);
std::string qe_urlEncodedWtihDictionary(const std::map<std::string, std::string>& dictionary);

// Percent-encoding of the text's UTF-8 bytes: every byte outside letters,
// digits, "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
std::string qe_urlEncodedString(std::string_view text);

// The percent-decoded text: "%" with two hex digits (either case) is that
// byte; a "%" not followed by two hex digits stays as it is; every other byte
// stays. nil when the decoded bytes are not UTF-8.
std::optional<std::string> qe_urlDecodedString(std::string_view text);
