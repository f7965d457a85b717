// FZNavigationBar: the bar of every navigation controller of the
// application. It draws the "navi_bg.png" picture over its whole frame and
// casts a faint shadow; its title is dark grey. installAsNavigationBarClass() makes every navigation
// controller made afterwards use it.
#pragma once

#include "ui/UINavigationBar.h"

class FZNavigationBar : public UINavigationBar {
  public:
    explicit FZNavigationBar(CGRect frame = CGRect{{0, 0}, {320, 44}});
    void drawRect(CGRect rect) override;

    static void installAsNavigationBarClass();
};
