// SAX reader over Expat.
//
// Turns an XML file into callbacks that carry, for every element, two values
// chosen by the caller when the element started (typically the record the
// element fills and a field selector), so that the handler of a child element
// or of text knows where its data goes. Element text is collected with white
// space at the edges of text pieces collapsed; CDATA sections are kept as
// they are. Runs in the calling thread and keeps no global state.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"

// on_start: called at an element's start with the parent's two values (0 and
// 0 at the root); stores the element's own two values in out_v1 / out_v2.
typedef void (*XML_SAX_ON_START)(void* user_ctx, void* parent_v1, void* parent_v2, int32_t depth, const char* name,
                                 void** out_v1, void** out_v2);
typedef void (*XML_SAX_ON_END)(void* user_ctx, void* v1, void* v2, int32_t depth, const char* name);
// Used only when on_start is not set. attrs is Expat's array of name / value
// pairs (null-terminated); attr_count is the number of attributes (pairs).
typedef void (*XML_SAX_ON_START_ALL)(void* user_ctx, void* parent_v1, void* parent_v2, int32_t depth, const char* name,
                                     const char** attrs, int32_t attr_count, void** out_v1, void** out_v2);
typedef void (*XML_SAX_ON_ATTR)(void* user_ctx, void* v1, void* v2, int32_t depth, const char* attr_name,
                                const char* attr_value);
typedef void (*XML_SAX_ON_TEXT)(void* user_ctx, void* v1, void* v2, int32_t depth, const char* text);

struct XML_SAX {
    int32_t depth;            // -1 before the root; the root is depth 0
    char text[256];           // element text while it fits with its terminator
    char* text_heap;          // element text once it outgrew text (pw_malloc)
    uint32_t text_len;        // characters of text collected
    uint32_t text_heap_size;  // bytes allocated at text_heap
    uint32_t last_event;      // 1 element end; 2 element start or CDATA end; 3 inside CDATA
    uint32_t in_cdata;        // 1 from a CDATA start until the element's end
    uint32_t trimmed;         // 1 when white space was cut at the end of the last piece
    LIST values1;             // first value of each open element
    LIST values2;             // second value of each open element
    void* user_ctx;
    XML_SAX_ON_START on_start;
    XML_SAX_ON_END on_end;
    XML_SAX_ON_START_ALL on_start_all;
    XML_SAX_ON_ATTR on_attr;
    XML_SAX_ON_TEXT on_text;
};

// A zeroed record with empty stacks; null when out of memory.
XML_SAX* xml_sax_create();
// Empties the stacks, frees text_heap and the record; 0.
int32_t xml_sax_destroy(XML_SAX* sax);
// Parses the file at path. 0; 1 when no Expat parser could be made; the open
// or read error of the file; Expat's error code (enum XML_Error) when the XML
// is not well formed. Callbacks already made stay made. The record may be
// reused for another parse. reserved is not used.
int32_t xml_sax_parse_file(XML_SAX* sax, const char* path, void* reserved, void* user_ctx, XML_SAX_ON_START on_start,
                           XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text);
// The same parse over a document held in memory (size bytes at data).
int32_t xml_sax_parse_buffer(XML_SAX* sax, const char* data, uint32_t size, void* user_ctx, XML_SAX_ON_START on_start,
                             XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text);
