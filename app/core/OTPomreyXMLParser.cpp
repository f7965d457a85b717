/*
 * Turns an XML text into lists of field texts in one Expat pass. createXMLParserWithString copies
 * the text and installs the handlers, and parse then consumes both, so each parse needs a new
 * create call. During the pass, start tags open the result, an item or a field text, character
 * data fills the open field, and end tags move a field into its item and an item into the result.
 * An error discards what was collected.
 */
#include "core/OTPomreyXMLParser.h"

#include <expat.h>

#include <climits>

#include "platform/log.h"

namespace {

bool isFieldElement(std::string_view name) { return name == "name" || name == "url" || name == "size"; }

}  // namespace

// Expat takes plain function pointers and one user pointer, so these static functions cast that
// pointer back and forward to the private methods.
struct OTPomreyXMLParserCallbacks {
    static OTPomreyXMLParser* self(void* userData) { return static_cast<OTPomreyXMLParser*>(userData); }

    static void start(void* userData, const XML_Char* name, const XML_Char**) { self(userData)->startElement(name); }
    static void end(void* userData, const XML_Char* name) { self(userData)->endElement(name); }
    static void characters(void* userData, const XML_Char* text, int length) {
        // Expat's text is not null-terminated, so the length must travel with it.
        self(userData)->characters(std::string_view(text, static_cast<size_t>(length)));
    }
    // Any entity declaration, internal or external, general or parameter.
    static void entityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
        self(userData)->refuse();
    }
};

OTPomreyXMLParser::~OTPomreyXMLParser() { dropParser(); }

void OTPomreyXMLParser::dropParser() {
    if (xmlParser != nullptr) XML_ParserFree(xmlParser);
    // Nulling the pointer lets this run repeatedly and makes a second parse return nullopt.
    xmlParser = nullptr;
}

void OTPomreyXMLParser::createXMLParserWithString(std::string_view text) {
    dropParser();
    parseResult.reset();
    file.reset();
    currentString.reset();
    // The parser reads this copy later, so the caller's text need not outlive the call.
    text_.assign(text);
    xmlParser = XML_ParserCreate("UTF-8");
    if (xmlParser == nullptr) {
        LOG_ERROR("pomrey", "no memory for an XML parser");
        return;
    }
    XML_SetUserData(xmlParser, this);
    XML_SetElementHandler(xmlParser, &OTPomreyXMLParserCallbacks::start, &OTPomreyXMLParserCallbacks::end);
    XML_SetCharacterDataHandler(xmlParser, &OTPomreyXMLParserCallbacks::characters);
    // Built-in references such as "&amp;" need no declaration and still work.
    XML_SetEntityDeclHandler(xmlParser, &OTPomreyXMLParserCallbacks::entityDecl);
    // No external DTD subset and no parameter entities are ever read, and no
    // external entity handler is set, so nothing outside the text is loaded.
    XML_SetParamEntityParsing(xmlParser, XML_PARAM_ENTITY_PARSING_NEVER);
}

std::optional<std::vector<OTPomreyXMLParser::Item>> OTPomreyXMLParser::parse() {
    if (xmlParser == nullptr) return std::nullopt;
    // XML_Parse takes an int length, so a larger text is refused before the cast could change its
    // size.
    bool ok = text_.size() <= static_cast<size_t>(INT_MAX);
    // XML_TRUE marks the text as complete, which makes a document cut off midway an error.
    if (ok) ok = XML_Parse(xmlParser, text_.data(), static_cast<int>(text_.size()), XML_TRUE) == XML_STATUS_OK;
    if (!ok) {
        LOG_WARN("pomrey", "the file list is refused at line %lu: %s",
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(xmlParser)),
                 XML_ErrorString(XML_GetErrorCode(xmlParser)));
        parseResult.reset();
    }
    // Freed only after the log line above has read the error and its position from the parser.
    dropParser();
    text_.clear();
    file.reset();
    currentString.reset();
    std::optional<std::vector<Item>> result = std::move(parseResult);
    // Moving from an optional leaves it engaged, so it is reset explicitly.
    parseResult.reset();
    return result;
}

void OTPomreyXMLParser::refuse() {
    // An aborted parse answers XML_STATUS_ERROR, so parse drops the result.
    XML_StopParser(xmlParser, XML_FALSE);
}

void OTPomreyXMLParser::startElement(std::string_view name) {
    if (name == "filelist") {
        // Another "filelist" start discards the items gathered so far.
        parseResult.emplace();
    } else if (name == "file") {
        file.emplace();
    } else if (isFieldElement(name)) {
        // Opens an empty text, so "<url/>" still adds "" and later fields keep their positions. A
        // nested field replaces the outer text: "<name>a<url>b</url>c</name>" adds only "b".
        currentString.emplace();
    }
}

void OTPomreyXMLParser::endElement(std::string_view name) {
    if (isFieldElement(name)) {
        // A field closed without an open text (its text went to a field
        // nested in it) adds nothing.
        if (file && currentString) file->push_back(std::move(*currentString));
        currentString.reset();
    } else if (name == "file") {
        // A "file" that closes before any "filelist" has started is dropped.
        if (parseResult && file) parseResult->push_back(std::move(*file));
        file.reset();
    }
}

void OTPomreyXMLParser::characters(std::string_view text) {
    // Expat may deliver one text in several pieces, so they are appended; text outside a field is
    // ignored.
    if (currentString) currentString->append(text);
}
