// A range of a text in UTF-16 units, as the platform counts characters, and
// helpers between UTF-8 texts and UTF-16 positions. A CJK character is one
// unit, an emoji outside the basic plane two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct NSRange {
    size_t location = 0;
    size_t length = 0;
    bool operator==(const NSRange&) const = default;
};

inline NSRange NSMakeRange(size_t location, size_t length) { return NSRange{location, length}; }

// UTF-16 units in a UTF-8 text (an invalid byte counts as one unit).
size_t utf16Length(std::string_view text);
// The byte offset of a UTF-16 position (clamped to the text; a position
// inside a surrogate pair moves to the pair's start).
size_t utf8OffsetOfUtf16(std::string_view text, size_t utf16Position);
// The text with the UTF-16 range replaced; false (text unchanged) when the
// range reaches past the end.
bool replaceUtf16Range(std::string& text, NSRange range, std::string_view replacement);
// The text cut into what a keyboard types as one key each: user-perceived
// characters (a code point with its combining marks, variation selectors,
// skin tones and zero-width-joined followers).
std::vector<std::string> keyboardCharacters(std::string_view text);
// The UTF-16 range of the last user-perceived character before a position
// (what the delete key removes); empty at 0.
NSRange utf16RangeOfCharacterBefore(std::string_view text, size_t utf16Position);
