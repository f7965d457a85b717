// SearchEnginesMenu: the address box's pop-up with one button per search
// engine (tags 0, 1, 2); the current engine's button is selected. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "ui/UIView.h"

class SearchEnginesMenu;
class UIButton;

class SearchEnginesMenuDelegate {
  public:
    virtual ~SearchEnginesMenuDelegate() = default;
    // searchEnginesMenu:didSeletectSearchEngine:
    virtual void searchEnginesMenuDidSeletectSearchEngine(SearchEnginesMenu*, int) {}
};

class SearchEnginesMenu : public UIView {
  public:
    static constexpr int kEngineCount = 3;
    // The engines' names, by index.
    static const char* engineName(int engine);

    SearchEnginesMenu();
    // The first object of the interface file "SearchEnginesMenu".
    static std::shared_ptr<SearchEnginesMenu> fromInterfaceFile();

    void setSearchEngine(int engine);
    int searchEngine() const { return searchEngine_; }
    // Selects the current engine's button; an index outside 0..2 changes nothing.
    void updateSelection();
    void optionButtonAction(UIButton* sender);

    std::weak_ptr<SearchEnginesMenuDelegate> delegate;
    std::vector<std::shared_ptr<UIButton>> optionButtons;

  private:
    void wire();
    bool wired_ = false;
    int searchEngine_ = 0;
};
