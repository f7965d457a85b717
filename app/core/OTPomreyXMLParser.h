// OTPomreyXMLParser: reads the small XML file list that a resource page hands
// to the detecting browser and answers one item per listed file:
//
//   <filelist><total>2</total>
//     <file><name>a.mkv</name><url>http://…</url><size>1024</size></file> …
//   </filelist>
//
// Each item holds the texts of the "name", "url" and "size" elements of one
// "file", in the order in which they appear (normally name, address, size),
// white space included; items are in document order; other elements are
// ignored. The text is read from memory with Expat; a document that declares
// entities is refused and nothing outside the text is ever loaded (no
// external DTD or entity), so a hostile page can neither make it read files
// nor make its result grow beyond the size of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ns_object.h"

struct XML_ParserStruct;

class OTPomreyXMLParser : public NSObject {
  public:
    using Item = std::vector<std::string>;

    OTPomreyXMLParser() = default;
    ~OTPomreyXMLParser() override;
    OTPomreyXMLParser(const OTPomreyXMLParser&) = delete;
    OTPomreyXMLParser& operator=(const OTPomreyXMLParser&) = delete;

    // Drops any earlier parser and results and prepares a parser over the
    // text (UTF-8, whatever its declaration says).
    void createXMLParserWithString(std::string_view text);
    // Runs the prepared parser once: the items, or nullopt when the text is
    // not well-formed XML, declares entities, has no "filelist" element, or
    // no parser was prepared.
    std::optional<std::vector<Item>> parse();

  private:
    void startElement(std::string_view name);
    void endElement(std::string_view name);
    void characters(std::string_view text);
    void refuse();
    void dropParser();
    friend struct OTPomreyXMLParserCallbacks;

    XML_ParserStruct* xmlParser = nullptr;
    std::string text_;
    // nullopt stands for nil: no result array yet, no file being read, no
    // element text open.
    std::optional<std::vector<Item>> parseResult;
    std::optional<Item> file;
    std::optional<std::string> currentString;
};
