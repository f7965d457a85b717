/*
 * Runs Expat once over a complete document held in memory and passes its C callbacks on to the
 * caller's function objects. The handlers struct travels through Expat as the user pointer, and
 * everything happens before FZConfigXmlParse returns, so the struct need only live for that call.
 */
#include "core/FZConfigXmlParser.h"

#include <expat.h>

#include <climits>

namespace {

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    const auto* h = static_cast<const FZConfigXmlHandlers*>(user);
    // Handlers are optional; calling an empty std::function would throw.
    if (!h->start) return;
    std::map<std::string, std::string> attributes;
    // Expat gives names and values alternately with a null at the end: {"a", "1", null} becomes a
    // = 1.
    for (size_t i = 0; attrs != nullptr && attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
        attributes[attrs[i]] = attrs[i + 1];
    h->start(name, attributes);
}

void XMLCALL onCharacters(void* user, const XML_Char* text, int len) {
    const auto* h = static_cast<const FZConfigXmlHandlers*>(user);
    if (h->characters && len > 0) h->characters(std::string(text, static_cast<size_t>(len)));
}

void XMLCALL onEnd(void* user, const XML_Char* name) {
    const auto* h = static_cast<const FZConfigXmlHandlers*>(user);
    if (h->end) h->end(name);
}

}  // namespace

bool FZConfigXmlParse(const std::vector<uint8_t>& data, const FZConfigXmlHandlers& handlers) {
    // Expat takes the length as an int, so a larger size must be refused before the cast.
    if (data.size() > static_cast<size_t>(INT_MAX)) return false;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return false;
    XML_SetUserData(parser, const_cast<FZConfigXmlHandlers*>(&handlers));
    XML_SetElementHandler(parser, &onStart, &onEnd);
    XML_SetCharacterDataHandler(parser, &onCharacters);
    // XML_TRUE marks this as the last piece, so a document cut off in the middle, or an empty one,
    // fails.
    const bool ok = XML_Parse(parser, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                              XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}
