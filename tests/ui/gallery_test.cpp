// The gallery: a screen with Chinese labels, buttons, a check box, a
// nine-part image, a text field and a table inside a navigation controller,
// driven as a person would (tick the box, type, choose a row, see the
// pushed screen, confirm an alert, go back), writing a PNG at each step
// for a person to look at. Assertions are on the model.
#include "ui/UINavigationController.h"
#include "ui_gallery.h"
#include "views_test_support.h"

namespace {

using ui_gallery::Home;

using GalleryTest = ViewsTest;

TEST_F(GalleryTest, APersonTicksTypesChoosesConfirmsAndGoesBack) {
    auto home = std::make_shared<Home>(&log);
    auto nav = UINavigationController::make(home);
    window->setRootViewController(nav);
    driver.runUntilIdle();
    driver.snapshot("gallery-1-home");

    ASSERT_TRUE(driver.tap("仅在 Wi-Fi 下载"));
    EXPECT_TRUE(home->check->isSelected());
    ASSERT_TRUE(driver.tap(home->field));
    driver.type("大国😀");
    EXPECT_EQ(home->field->text(), "大国😀");
    driver.pressReturn();
    driver.snapshot("gallery-2-ticked-and-typed");

    ASSERT_TRUE(driver.choose(12));
    EXPECT_EQ(log, Log("select 12"));
    driver.advance(0.4);
    ASSERT_EQ(nav->topViewController(), home->detail);
    EXPECT_EQ(nav->navigationBar()->backButtonTitle(), "离线空间");
    driver.snapshot("gallery-3-detail");

    ASSERT_TRUE(driver.tap("删除任务"));
    driver.advance(0.3);
    ASSERT_TRUE(home->detail->alert->isVisible());
    driver.snapshot("gallery-4-alert");
    ASSERT_TRUE(driver.tap("确定"));
    driver.advance(0.3);
    EXPECT_EQ(log, Log("select 12", "alert 1"));

    ASSERT_TRUE(driver.tap("离线空间"));  // the back button
    driver.advance(0.4);
    EXPECT_EQ(nav->topViewController(), home);
    EXPECT_FALSE(home->table->indexPathForSelectedRow());
    for (const auto& cell : home->table->visibleCells()) EXPECT_FALSE(cell->isSelected() || cell->isHighlighted());
    driver.snapshot("gallery-5-back");
}

}  // namespace
