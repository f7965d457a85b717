// The event-driven XML reading shared by the configuration-file clients: one
// Expat pass over a whole document, with element starts (name and
// attributes), character data (possibly split across several calls) and
// element ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct FZConfigXmlHandlers {
    std::function<void(const std::string& name, const std::map<std::string, std::string>& attributes)> start;
    std::function<void(const std::string& text)> characters;
    std::function<void(const std::string& name)> end;
};

// Parses the document; whether it was well formed. The handlers have run for
// everything read before an error.
bool FZConfigXmlParse(const std::vector<uint8_t>& data, const FZConfigXmlHandlers& handlers);
