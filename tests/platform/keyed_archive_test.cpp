// Keyed archives: records with their keys, nested lists of records, missing
// keys, unexpected classes and bytes that are not an archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/keyed_archive.h"
#include "platform/user_defaults.h"

namespace {

// A day entry with its pages, as a history list keeps them.
class Entry : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "Entry";
    std::string name;
    uint64_t size = 0;
    int32_t seconds = 0;
    bool folder = false;
    // Entries within an entry, so encoding and decoding go through this class again for each page.
    std::vector<std::shared_ptr<Entry>> pages;

    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override {
        coder.encodeObject(Value(name), "_strName");
        // Stored as a Value because the full unsigned range is needed: UINT64_MAX does not fit the
        // signed encodeInt64.
        coder.encodeObject(Value(size), "_ullSize");
        coder.encodeInt(seconds, "_iSeconds");
        coder.encodeBool(folder, "_bFolder");
        ValueArray list;
        // An entry without pages still writes its key, with an empty list.
        for (const auto& p : pages) list.push_back(Value(p));
        coder.encodeObject(Value(list), "_marPages");
    }
    // Reads the same keys that encodeWithCoder writes; the two must change together. A missing key
    // reads as zero or nil, so an incomplete record is accepted with defaults and the answer is
    // true in every case.
    bool initWithCoder(const NSCoder& coder) override {
        name = coder.decodeObjectForKey("_strName").stringValue();
        size = coder.decodeObjectForKey("_ullSize").unsignedLongLongValue();
        seconds = coder.decodeIntForKey("_iSeconds");
        folder = coder.decodeBoolForKey("_bFolder");
        const Value list = coder.decodeObjectForKey("_marPages");
        // Null when the key is missing or holds something other than a list; pages then stays
        // empty.
        if (list.array() != nullptr) {
            for (const Value& v : *list.array()) {
                // An element that is not an Entry gives null and is skipped, so the list can come
                // back shorter. Pages are appended without clearing, which relies on the object
                // being new.
                if (auto e = v.objectAs<Entry>()) pages.push_back(e);
            }
        }
        return true;
    }
};

// A record class with nothing to store, needed only as a class that does not match an archived
// Entry.
class Other : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "Other";
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder&) const override {}
    bool initWithCoder(const NSCoder&) override { return true; }
};

std::shared_ptr<Entry> entry(const std::string& name, uint64_t size) {
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->size = size;
    // The same in every entry; the test that cuts "_iSeconds" out of the archive searches for this
    // 90.
    e->seconds = 90;
    return e;
}

TEST(KeyedArchiveTest, NestedListsOfRecordsRoundTrip) {
    auto day = entry("20240611", 0);
    day->folder = true;
    // The largest unsigned value would come back changed if the size passed through a signed or
    // floating-point number on the way.
    day->pages = {entry("a", UINT64_MAX), entry("b", 7)};
    auto other_day = entry("20240612", 1);
    const std::vector<uint8_t> data =
        NSKeyedArchiver::archivedDataWithRootObject(Value(ValueArray{Value(day), Value(other_day)}));
    ASSERT_FALSE(data.empty());
    // Only the record class has to be named; the list around the records needs no entry of its
    // own.
    const Value back = NSKeyedUnarchiver::unarchiveObjectWithData(data, {codingClass<Entry>()});
    ASSERT_EQ(back.count(), 2u);
    auto d = back.objectAtIndex(0).objectAs<Entry>();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, day) << "a new object";
    EXPECT_EQ(d->name, "20240611");
    EXPECT_TRUE(d->folder);
    ASSERT_EQ(d->pages.size(), 2u);
    EXPECT_EQ(d->pages[0]->size, UINT64_MAX);
    EXPECT_EQ(d->pages[1]->name, "b");
    EXPECT_EQ(d->pages[1]->seconds, 90);
    EXPECT_EQ(back.objectAtIndex(1).objectAs<Entry>()->name, "20240612");
}

TEST(KeyedArchiveTest, MissingKeysReadAsZeroOrNil) {
    // Used directly, without an archive around it: what is encoded can be read back from the same
    // coder.
    NSCoder coder;
    coder.encodeObject(Value("x"), "_strName");
    EXPECT_EQ(coder.decodeIntForKey("_iSeconds"), 0);
    EXPECT_EQ(coder.decodeInt64ForKey("_ull"), 0);
    EXPECT_FALSE(coder.decodeBoolForKey("_b"));
    EXPECT_EQ(coder.decodeDoubleForKey("_d"), 0.0);
    EXPECT_TRUE(coder.decodeObjectForKey("_o").isNil());
    // Asking for the missing key above has not created it.
    EXPECT_FALSE(coder.containsValueForKey("_o"));
    EXPECT_EQ(coder.decodeIntForKey("_strName"), 0) << "a text is not a number";
    coder.encodeInt64(INT64_MAX, "_big");
    EXPECT_EQ(coder.decodeIntForKey("_big"), INT32_MAX) << "saturated to the type asked for";
    coder.encodeObject(Value(UINT64_MAX), "_u");
    // Clamped as well: 2^64 - 1 becomes 2^63 - 1 and does not wrap round to -1.
    EXPECT_EQ(coder.decodeInt64ForKey("_u"), INT64_MAX);
}

TEST(KeyedArchiveTest, AnArchiveWithoutAKeyDecodesItAsZero) {
    auto e = entry("n", 5);
    std::vector<uint8_t> data = NSKeyedArchiver::archivedDataWithRootObject(Value(e));
    std::string text(data.begin(), data.end());
    // The archive is JSON text without spaces. The trailing comma belongs to the match, so that
    // cutting it out leaves valid JSON; this needs "_iSeconds" not to be the last key of its
    // record.
    const size_t at = text.find("\"_iSeconds\":90,");
    // Must stop the test here, since erase throws for npos.
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, std::string("\"_iSeconds\":90,").size());
    const Value back = NSKeyedUnarchiver::unarchiveObjectWithData(std::vector<uint8_t>(text.begin(), text.end()),
                                                                  {codingClass<Entry>()});
    ASSERT_NE(back.objectAs<Entry>(), nullptr);
    EXPECT_EQ(back.objectAs<Entry>()->seconds, 0);
    EXPECT_EQ(back.objectAs<Entry>()->size, 5u);
}

TEST(KeyedArchiveTest, WhatCannotBeReadOrWrittenAnswersNilOrNothing) {
    const std::vector<uint8_t> good = NSKeyedArchiver::archivedDataWithRootObject(Value(entry("x", 1)));
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    const std::string wrong_version = "{\"$archiver\":\"nimbera.keyedarchive\",\"$version\":2,\"$top\":1}";
    const std::string not_archive = "{\"$top\":1}";
    // The header is the accepted one and the brackets are balanced, so only the 5000 levels of
    // nesting can be the reason for the nil.
    const std::string deep =
        "{\"$archiver\":\"nimbera.keyedarchive\",\"$version\":1,\"$top\":" + std::string(5000, '[') +
        std::string(5000, ']') + "}";
    struct Row {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<NSCodingClass> classes;
    };
    // The two rows with the good archive differ from a readable one only in their class list. The
    // header and depth rows hold no records, so their empty class list is not what makes them
    // fail.
    const Row rows[] = {
        {"empty", {}, {codingClass<Entry>()}},
        {"truncated", truncated, {codingClass<Entry>()}},
        {"class not taken", good, {codingClass<Other>()}},
        {"no classes", good, {}},
        {"other version", std::vector<uint8_t>(wrong_version.begin(), wrong_version.end()), {}},
        {"plain JSON", std::vector<uint8_t>(not_archive.begin(), not_archive.end()), {}},
        {"too deep", std::vector<uint8_t>(deep.begin(), deep.end()), {}},
        {"binary", {0xff, 0x00, 0x7b}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(NSKeyedUnarchiver::unarchiveObjectWithData(r.data, r.classes).isNil());
    }
    EXPECT_TRUE(NSKeyedArchiver::archivedDataWithRootObject(Value(std::make_shared<NSObject>())).empty())
        << "an object that is not a record";
    // The temporary entry lives until the end of the whole expression, so the weak value still
    // points to a live object during the call: it is refused for being weak, not for being gone.
    EXPECT_TRUE(NSKeyedArchiver::archivedDataWithRootObject(Value::weak(entry("w", 0))).empty());
}

TEST(KeyedArchiveTest, AnArchiveKeptInTheUserDefaultsComesBack) {
    test_util::TempDir dir("archive_test");
    const std::string path = dir.file("prefs.json");
    {
        // This object is gone before the second one opens the same path, so the value read below
        // comes from the file and not from memory.
        NSUserDefaults d(path);
        d.setObject(Value(NSKeyedArchiver::archivedDataWithRootObject(Value(ValueArray{Value(entry("kept", 3))}))),
                    "FZ_DetectHistoryData_Key");
    }
    NSUserDefaults d(path);
    const Value back =
        NSKeyedUnarchiver::unarchiveObjectWithData(d.dataForKey("FZ_DetectHistoryData_Key"), {codingClass<Entry>()});
    // Stops here on a wrong count, since the next line indexes the list and uses the entry without
    // a null check.
    ASSERT_EQ(back.count(), 1u);
    EXPECT_EQ(back.objectAtIndex(0).objectAs<Entry>()->name, "kept");
}

}  // namespace
