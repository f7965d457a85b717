// Reply notifications with their one parameter, and error objects in the
// application's domains.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FZErrorDomains.h"
#include "core/NSError_FZ.h"
#include "core/NSMutableArray_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/NSNotification_FZ.h"

namespace {

// Checks that a value posted through NSNotificationCenter_FZ comes back unchanged from
// NSNotification_FZ::parameter, and separately how error objects and a non-retaining array behave.
// One observer records posts of different names in four parallel vectors, where the same index
// means the same post. Delivery happens inside the posting call, so the tests read the vectors
// straight afterwards without running a loop.
class ReplyNotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NSNotificationCenter::defaultCenter().addObserver(
            this,
            [this](const NSNotification& n) {
                names_.push_back(n.name());
                objects_.push_back(n.object());
                infos_.push_back(n.userInfo());
                params_.push_back(NSNotification_FZ::parameter(n));
            },
            "");
    }
    void TearDown() override { NSNotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::string> names_;
    std::vector<const NSObject*> objects_;
    std::vector<Value> infos_, params_;
};

TEST_F(ReplyNotificationTest, TheParameterTravelsAloneUnderItsKey) {
    NSObject logic;
    // Two entries on purpose: merged into the user information they would give a count of 2, while
    // the row expects 1.
    const Value dictionary(ValueDictionary{{"a", Value(1)}, {"b", Value(2)}});
    const std::shared_ptr<NSError> error = NSError_FZ::errorWithDomain(FZLogicErrorDomain, -3, "没有找到该文件。");
    struct Row {
        const char* name;
        Value parameter;
    };
    const Row rows[] = {
        {"rspLogin:", Value()},
        {"rspGetCaddraFileList:", Value(error)},
        {"rspDetectResource:", Value(ValueArray{Value("http://page"), Value(error)})},
        {"rspOpenBt:", Value(3)},
        {"rspPlayerPlay", dictionary},
    };
    for (const auto& r : rows) NSNotificationCenter_FZ::postNotificationName(r.name, r.parameter, &logic);
    // Stops the test on a mismatch, because the loop below indexes the recorded vectors by row.
    ASSERT_EQ(names_.size(), std::size(rows)) << "delivered before the post returned";
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(names_[i], rows[i].name);
        EXPECT_EQ(objects_[i], &logic);
        EXPECT_EQ(params_[i], rows[i].parameter);
        if (rows[i].parameter.isNil()) {
            EXPECT_TRUE(infos_[i].isNil()) << "no user information for a nil parameter";
        } else {
            ASSERT_EQ(infos_[i].count(), 1u) << "exactly one entry, a dictionary is not merged";
            EXPECT_EQ(infos_[i].objectForKey("FZNimbera"), rows[i].parameter);
        }
    }
    // Compares pointers: the observer gets the very error object that was posted, not an equal
    // copy.
    EXPECT_EQ(params_[1].objectAs<NSError>(), error);
}

TEST_F(ReplyNotificationTest, OtherUserInformationHasNoParameter) {
    NSNotificationCenter::defaultCenter().postNotificationName("ostrelSpaceChangedNotification", nullptr);
    // There is user information here, but under another key, so it must not be taken for the
    // parameter.
    NSNotificationCenter::defaultCenter().postNotificationName(
        "other", nullptr, Value(ValueDictionary{{"NSLocalizedDescription", Value("x")}}));
    ASSERT_EQ(params_.size(), 2u);
    EXPECT_TRUE(params_[0].isNil());
    EXPECT_TRUE(params_[1].isNil());
}

TEST(ErrorObjectTest, DescriptionsAndDomains) {
    const auto empty = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, 0, "");
    // Checked before the value is dereferenced below; an optional without a value must not be
    // read.
    ASSERT_TRUE(fzDescription(empty).has_value()) << "an empty description is not nil";
    EXPECT_EQ(*fzDescription(empty), "");
    EXPECT_EQ(empty->userInfo().size(), 1u);

    const auto missing = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, FZInterfaceErrorMissingField,
                                                     std::string("未找到协议当中的字段") + "  status ");
    // Ties the named code to its number, so renumbering it would show here.
    EXPECT_EQ(missing->code(), -2);
    // The description is kept exactly as given, with the two spaces in the middle and the one at
    // the end.
    EXPECT_EQ(missing->localizedDescription(), "未找到协议当中的字段  status ");

    EXPECT_FALSE(fzDescription(nullptr).has_value());
    // An error made without a description gives no value, the same answer as for a null error.
    EXPECT_FALSE(fzDescription(NSError::errorWithDomain(FZOzrErrorDomain, 2)).has_value());

    // The same code in two domains: a screen tells them apart by the domain.
    const auto config = NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "拉取更新xml失败");
    const auto argument = NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorBadArgument, "参数错误");
    // Both codes are -1, so the code alone does not identify an error; the domain has to be
    // compared as well.
    EXPECT_EQ(config->code(), argument->code());
    EXPECT_NE(config->domain(), argument->domain());
    EXPECT_EQ(argument->domain(), "FZLogicErrorDomain");
    EXPECT_EQ(NSError_FZ::errorWithDomain(FZOzrErrorDomain, 102434, "创建任务失败")->code(), 102434);
    // The smallest 32-bit value must come through without a change of sign or a cut.
    EXPECT_EQ(NSError_FZ::errorWithDomain(FZLogicErrorDomain, INT32_MIN, "x")->code(), INT32_MIN);
}

TEST(NoRetainArrayTest, TheArrayDoesNotKeepTheObject) {
    ValueArray list;
    auto object = std::make_shared<NSObject>();
    NSMutableArray_FZ::addObjectWithNoRetained(list, object);
    ASSERT_EQ(list.size(), 1u);
    // The pointer handed out here lives only until the end of the statement, so object is the sole
    // owner again before the reset.
    EXPECT_EQ(list[0].object(), object);
    object.reset();
    // Once its last owner is gone the entry answers nullptr instead of a dangling pointer, so
    // readers of such a list have to check for null.
    EXPECT_EQ(list[0].object(), nullptr);
}

}  // namespace
