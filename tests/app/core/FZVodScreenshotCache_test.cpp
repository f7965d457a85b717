// The screenshot getters of the offline-space, local and cloud-play entries
// over the thumbnail bridge's "vodScreenshotCache".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/core/temp_home_test.h"
#include "common/test_util.h"
#include "core/FZLocalData.h"
#include "core/FZOstrelData.h"
#include "core/FZVodData.h"
#include "core/FZVodScreenshotCache.h"
#include "platform/device_facts.h"
#include "platform/user_defaults.h"

namespace {

// One entry class's getter, given the global content id of a new entry.
struct Getter {
    const char* name;
    // Works in two steps: the outer call makes an entry with the given id, and the function it
    // returns asks that same entry each time. A test can thus change the cache between two calls
    // and see what the entry has kept.
    std::function<std::function<std::string()>(const std::string& gcid)> make;
};

// The classes name their id and their getter differently; the table hides that, so one set of
// expectations runs over the three of them.
const Getter kGetters[] = {
    {"FZOstrelCellData.strSmallShotUrl",
     [](const std::string& gcid) {
         auto e = std::make_shared<FZOstrelCellData>();
         e->strGcidHex = gcid;
         // Captures the shared pointer by value, so the entry lives as long as the returned
         // function, even in a call such as g.make("")() where nothing else holds it.
         return std::function<std::string()>([e] { return e->strSmallShotUrl(); });
     }},
    {"FZLocalCellData.strThumPath",
     [](const std::string& gcid) {
         auto e = std::make_shared<FZLocalCellData>();
         e->strGcid = gcid;
         return std::function<std::string()>([e] { return e->strThumPath(); });
     }},
    {"FZVodCellData.strSmallShotUrl",
     [](const std::string& gcid) {
         auto e = std::make_shared<FZVodCellData>();
         e->strGcid = gcid;
         return std::function<std::string()>([e] { return e->strSmallShotUrl(); });
     }},
};

class ScreenshotGetterTest : public TempHomeTest {
  protected:
    // Replaces the whole dictionary under the key, so an id from an earlier call is gone unless it
    // is passed again. ASSERT_TRUE compiles only in a function returning void, and a failure
    // leaves this helper, not the calling test.
    static void setCache(const ValueDictionary& cache) {
        ASSERT_TRUE(NSUserDefaults::standardUserDefaults()->setObject(Value(cache), FZVodScreenshotCacheKey));
    }
};

TEST_F(ScreenshotGetterTest, EmptyUntilTheCacheHoldsTheIdThenKeptForGood) {
    for (const Getter& g : kGetters) {
        SCOPED_TRACE(g.name);
        NSUserDefaults::standardUserDefaults()->removeObjectForKey(FZVodScreenshotCacheKey);
        auto get = g.make("AB12");
        EXPECT_EQ(get(), "") << "no cache at all";
        setCache({{"CD34", Value("http://shots.invalid/other.jpg")}});
        EXPECT_EQ(get(), "") << "the cache lacks the id";
        // A miss must not be remembered as the answer: the same entry is asked twice in vain and
        // still has to find the address once the id appears in the cache.
        EXPECT_EQ(get(), "") << "asked again";
        setCache({{"AB12", Value("http://shots.invalid/ab12.jpg")}});
        EXPECT_EQ(get(), "http://shots.invalid/ab12.jpg");
        setCache({{"AB12", Value("http://shots.invalid/changed.jpg")}});
        EXPECT_EQ(get(), "http://shots.invalid/ab12.jpg") << "a stored value is not looked up again";
        NSUserDefaults::standardUserDefaults()->removeObjectForKey(FZVodScreenshotCacheKey);
        EXPECT_EQ(get(), "http://shots.invalid/ab12.jpg") << "kept after the cache entry is gone";
    }
}

TEST_F(ScreenshotGetterTest, OddCachesGiveNothing) {
    // The empty id has a usable text here, so an empty answer shows that an entry without an id
    // does not pick it up. The number 5 under "NUM" checks the type of the value found.
    setCache({{"", Value("http://shots.invalid/empty-id.jpg")}, {"NUM", Value(int64_t{5})}});
    for (const Getter& g : kGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.make("")(), "") << "an entry without an id";
        EXPECT_EQ(g.make("NUM")(), "") << "a value that is not a text";
    }
    // Here the object under the key is itself of the wrong type, so the getters must cope before
    // they can look up an id.
    ASSERT_TRUE(NSUserDefaults::standardUserDefaults()->setObject(Value("not a dictionary"), FZVodScreenshotCacheKey));
    for (const Getter& g : kGetters) EXPECT_EQ(g.make("AB12")(), "") << g.name;
}

TEST_F(ScreenshotGetterTest, AStoredValueIsAnsweredWithoutTheCache) {
    FZOstrelCellData ostrel;
    ostrel.setStrSmallShotUrl("http://shots.invalid/set.jpg");
    EXPECT_EQ(ostrel.strSmallShotUrl(), "http://shots.invalid/set.jpg");
    FZLocalCellData local;
    local.strGcid = "AB12";
    local.setStrThumPath("/thumbs/1.jpg");
    // The cache does hold the id of the local entry, so the path answered next shows that the
    // stored value wins over a possible match.
    setCache({{"AB12", Value("http://shots.invalid/ab12.jpg")}});
    EXPECT_EQ(local.strThumPath(), "/thumbs/1.jpg");
}

}  // namespace
