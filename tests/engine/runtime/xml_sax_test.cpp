#include "engine/runtime/xml_sax.h"

#include "common/test_util.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Values handed down to children: the element's own record number and its
// depth, so that a callback can check it got its element's values.
struct Recorder {
    std::vector<std::string> events;
    int next_id = 1;
    int max_depth = -1;
    int open = 0;
    bool keep_events = true;
};

void* word(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t num(void* v) { return reinterpret_cast<intptr_t>(v); }

void rec_start(void* ctx, void* p1, void* p2, int32_t depth, const char* name, void** v1, void** v2) {
    auto* r = static_cast<Recorder*>(ctx);
    const int id = r->next_id++;
    *v1 = word(id);
    *v2 = word(depth + 100);
    r->open++;
    if (depth > r->max_depth) r->max_depth = depth;
    if (r->keep_events) {
        r->events.push_back("start " + std::string(name) + " d" + std::to_string(depth) + " parent " +
                            std::to_string(num(p1)) + "/" + std::to_string(num(p2)) + " id " + std::to_string(id));
    }
}

void rec_end(void* ctx, void* v1, void* v2, int32_t depth, const char* name) {
    auto* r = static_cast<Recorder*>(ctx);
    r->open--;
    if (r->keep_events) {
        r->events.push_back("end " + std::string(name) + " d" + std::to_string(depth) + " " + std::to_string(num(v1)) +
                            "/" + std::to_string(num(v2)));
    }
}

void rec_attr(void* ctx, void* v1, void*, int32_t, const char* name, const char* value) {
    auto* r = static_cast<Recorder*>(ctx);
    r->events.push_back("attr " + std::to_string(num(v1)) + " " + name + "=" + value);
}

void rec_text(void* ctx, void* v1, void*, int32_t, const char* text) {
    auto* r = static_cast<Recorder*>(ctx);
    r->events.push_back("text " + std::to_string(num(v1)) + " [" + text + "]");
}

class XmlSaxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_util::make_temp_dir("xml_sax_test");
        ASSERT_FALSE(dir_.empty());
        sax_ = xml_sax_create();
        ASSERT_NE(sax_, nullptr);
    }
    void TearDown() override {
        xml_sax_destroy(sax_);
        test_util::remove_dir(dir_);
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        EXPECT_TRUE(test_util::write_file(path, content)) << path;
        return path;
    }
    // Parses the document from a file and from memory: both give the same
    // callbacks and the same result.
    int32_t parse(const std::string& content, Recorder* r) {
        Recorder in_memory = *r;
        const int32_t memory_ret = xml_sax_parse_buffer(sax_, content.data(), static_cast<uint32_t>(content.size()),
                                                        &in_memory, rec_start, rec_end, rec_attr, rec_text);
        const int32_t ret = xml_sax_parse_file(sax_, write("doc.xml", content).c_str(), nullptr, r, rec_start, rec_end,
                                               rec_attr, rec_text);
        EXPECT_EQ(memory_ret, ret);
        EXPECT_EQ(in_memory.events, r->events);
        return ret;
    }
    std::string dir_;
    XML_SAX* sax_ = nullptr;
};

TEST_F(XmlSaxTest, ValuesAttributesAndTextReachTheCallbacks) {
    Recorder r;
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<root a=\"1\" b=\"two\">\n  <item k=\"v\">  hello  </item>\n"
                    "  <empty/>\n</root>\n",
                    &r),
              0);
    const std::vector<std::string> want = {
        "start root d0 parent 0/0 id 1",
        "attr 1 a=1",
        "attr 1 b=two",
        "start item d1 parent 1/100 id 2",
        "attr 2 k=v",
        "text 2 [hello]",
        "end item d1 2/101",
        "start empty d1 parent 1/100 id 3",
        "end empty d1 3/101",
        "end root d0 1/100",
    };
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(sax_->depth, -1);
}

TEST_F(XmlSaxTest, TextRules) {
    struct Case {
        const char* xml;
        std::vector<std::string> texts;
    } cases[] = {
        // outer blanks go; pieces split at a line break are joined by one space
        {"<a>  foo\nbar  </a>", {"text 1 [foo bar]"}},
        {"<a>x\n\n\t  y\r\nz</a>", {"text 1 [x y z]"}},
        // a CDATA section keeps its blanks; text before it is lost, after it ignored
        {"<a>lost <![CDATA[  keep  ]]> after</a>", {"text 1 [  keep  ]"}},
        {"<a><![CDATA[ line1\nline2 ]]></a>", {"text 1 [ line1\nline2 ]"}},
        // white space only: no text call
        {"<a> \n\t </a>", {}},
        // tail text after a child's end is not collected
        {"<a>head<b>x</b>tail</a>", {"text 2 [x]"}},
        // entities and character references are text
        {"<a>&lt;&amp;&#x41;</a>", {"text 1 [<&A]"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        ASSERT_EQ(parse(c.xml, &r), 0) << c.xml;
        std::vector<std::string> texts;
        for (const std::string& e : r.events) {
            if (e.rfind("text", 0) == 0) texts.push_back(e);
        }
        EXPECT_EQ(texts, c.texts) << c.xml;
    }
}

TEST_F(XmlSaxTest, LongTextMovesToTheHeap) {
    std::string words;
    for (int i = 0; i < 3000; i++) words += "w" + std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
    Recorder r;
    ASSERT_EQ(parse("<a>" + words + "</a><!-- -->", &r), 0);
    std::string expect;
    for (int i = 0; i < 3000; i++) expect += (i ? " " : "") + ("w" + std::to_string(i));
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[1], "text 1 [" + expect + "]");

    // a second element with short text goes back to the inline buffer
    Recorder again;
    ASSERT_EQ(parse("<a><b>" + words + "</b><c> short </c></a>", &again), 0);
    ASSERT_GE(again.events.size(), 6u);
    EXPECT_EQ(again.events[5], "text 3 [short]");
}

TEST_F(XmlSaxTest, OversizedTextIsLinear) {
    // 4 MB of text in one element: collected whole without quadratic copying.
    std::string big(4u << 20, 'x');
    for (size_t i = 1000; i < big.size(); i += 1000) big[i] = '\n';
    Recorder r;
    r.keep_events = false;
    ASSERT_EQ(parse("<a>" + big + "</a>", &r), 0);
    EXPECT_EQ(sax_->text_len, 0u);
    EXPECT_GE(sax_->text_heap_size, big.size());
}

TEST_F(XmlSaxTest, StartAllGetsTheWholeAttributeArray) {
    struct Seen {
        std::vector<std::string> calls;
    } seen;
    sax_->on_start_all = [](void* ctx, void*, void*, int32_t depth, const char* name, const char** attrs, int32_t count,
                            void** v1, void**) {
        std::string s = std::string(name) + " d" + std::to_string(depth) + " n" + std::to_string(count);
        for (int32_t i = 0; i < 2 * count; i++) s += std::string(" ") + attrs[i];
        static_cast<Seen*>(ctx)->calls.push_back(s);
        *v1 = word(depth + 1);
    };
    auto on_end = [](void* ctx, void* v1, void*, int32_t depth, const char*) {
        EXPECT_EQ(num(v1), depth + 1);
        static_cast<Seen*>(ctx)->calls.push_back("end");
    };
    std::string path = write("all.xml", "<r x=\"1\" y=\"2\"><c/></r>");
    ASSERT_EQ(xml_sax_parse_file(sax_, path.c_str(), nullptr, &seen, nullptr, on_end, nullptr, nullptr), 0);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"r d0 n2 x 1 y 2", "c d1 n0", "end", "end"}));
}

TEST_F(XmlSaxTest, FileIsReadIn1024BytePieces) {
    static int reads = 0;
    reads = 0;
    ASSERT_EQ(pw_set_override(PW_SLOT_READ, reinterpret_cast<PW_OVERRIDE_FUNC>(
                                                +[](int32_t fd, void* buf, uint32_t size, uint32_t* n) {
                                                    reads++;
                                                    ssize_t got = ::read(fd, buf, size);
                                                    *n = got > 0 ? uint32_t(got) : 0;
                                                    return got < 0 ? int32_t(errno) : 0;
                                                })),
              0);
    std::string doc = "<a>";
    doc += std::string(2048 - 7, 'z');
    doc += "</a>";
    ASSERT_EQ(doc.size(), 2048u);
    Recorder r;
    const int32_t ret = parse(doc, &r);
    pw_clear_overrides();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(reads, 3);  // 1024, 1024, then the empty final piece
    ASSERT_EQ(r.events.size(), 3u);
}

TEST_F(XmlSaxTest, MissingFileFailsBeforeAnyCallback) {
    Recorder r;
    std::string missing = dir_ + "/none.xml";
    EXPECT_EQ(xml_sax_parse_file(sax_, missing.c_str(), nullptr, &r, rec_start, rec_end, rec_attr, rec_text), ENOENT);
    EXPECT_TRUE(r.events.empty());
    // a directory opens but cannot be read
    EXPECT_EQ(xml_sax_parse_file(sax_, dir_.c_str(), nullptr, &r, rec_start, rec_end, rec_attr, rec_text), EISDIR);
    EXPECT_NE(xml_sax_parse_file(sax_, nullptr, nullptr, &r, rec_start, rec_end, rec_attr, rec_text), 0);
    EXPECT_TRUE(r.events.empty());
}

TEST_F(XmlSaxTest, OutOfMemoryForTheValueStacksStopsTheParse) {
    std::string path = write("oom.xml", "<a><b/></a>");
    Recorder r;
    pw_raw_set_malloc_override([](size_t, void** out) -> int32_t {
        *out = nullptr;
        return 1025;
    });
    const int32_t ret = xml_sax_parse_file(sax_, path.c_str(), nullptr, &r, rec_start, rec_end, rec_attr, rec_text);
    pw_raw_set_malloc_override(nullptr);
    EXPECT_EQ(ret, 1025);
    EXPECT_EQ(r.events.size(), 1u);  // the root's start, and nothing after it
}

TEST_F(XmlSaxTest, DeepNestingIsParsed) {
    const int levels = 20000;
    std::string doc;
    for (int i = 0; i < levels; i++) doc += "<n>";
    doc += "deep";
    for (int i = 0; i < levels; i++) doc += "</n>";
    Recorder r;
    r.keep_events = false;
    ASSERT_EQ(parse(doc, &r), 0);
    EXPECT_EQ(r.max_depth, levels - 1);
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(sax_->values1.size, 0u);
}

TEST_F(XmlSaxTest, MalformedInputGivesExpatStatus) {
    std::string binary;
    for (int i = 0; i < 5000; i++) binary += char((i * 131 + 7) & 0xFF);
    std::string deep_open;
    for (int i = 0; i < 30000; i++) deep_open += "<d>";
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">";
    char prev = 'a';
    for (char e = 'b'; e <= 'k'; e++, prev++) {
        laughs += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; i++) laughs += std::string("&") + prev + ";";
        laughs += "\">";
    }
    laughs += "]><l>&k;</l>";
    struct Case {
        const char* what;
        std::string xml;
        int32_t code;  // 0: any Expat error
    } cases[] = {
        {"empty file", "", XML_ERROR_NO_ELEMENTS},
        {"truncated in a tag", "<a><b attr=\"x", XML_ERROR_UNCLOSED_TOKEN},
        {"truncated in content", "<a><b>text", XML_ERROR_NO_ELEMENTS},
        {"mismatched tags", "<a><b></a></b>", XML_ERROR_TAG_MISMATCH},
        {"two roots", "<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nonsense\"?><a/>", XML_ERROR_UNKNOWN_ENCODING},
        {"utf-16 declared, utf-8 given", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>x</a>", 0},
        {"invalid utf-8", "<a>\xC3\x28\xFF\xFE</a>", XML_ERROR_INVALID_TOKEN},
        {"NUL byte", std::string("<a>x\0y</a>", 10), XML_ERROR_INVALID_TOKEN},
        {"binary", binary, 0},
        {"unclosed deep nesting", deep_open, XML_ERROR_NO_ELEMENTS},
        {"undefined entity", "<a>&nope;</a>", XML_ERROR_UNDEFINED_ENTITY},
        {"entity expansion bomb", laughs, 0},
        {"unterminated CDATA", "<a><![CDATA[abc", 0},
        {"text before the root", "junk<a/>", XML_ERROR_INVALID_TOKEN},
        {"oversized attribute, unterminated", "<a v=\"" + std::string(100000, 'q'), XML_ERROR_UNCLOSED_TOKEN},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.keep_events = false;
        const int32_t ret = parse(c.xml, &r);
        if (c.code != 0) {
            EXPECT_EQ(ret, c.code) << c.what;
        } else {
            EXPECT_GT(ret, 0) << c.what;
        }
        EXPECT_GE(r.open, 0) << c.what;  // never more ends than starts
    }
    // the record is still good for a well-formed file after failures
    Recorder ok;
    ASSERT_EQ(parse("<ok>fine</ok>", &ok), 0);
    EXPECT_EQ(ok.events, (std::vector<std::string>{"start ok d0 parent 0/0 id 1", "text 1 [fine]", "end ok d0 1/100"}));
}

}  // namespace
