// The application's grid (the quick links of the browser's home page, three
// to a row): the framework's grid, except that the content view of every
// table cell it makes does not resize its subviews, so the cell views keep
// their frames when the rows are resized. Main thread.
#pragma once

#include <memory>

#include "qe_framework/QEGridView.h"

class FZGridView : public QEGridView {
  public:
    using QEGridView::QEGridView;
    static std::shared_ptr<FZGridView> make(CGRect frame) { return QEGridView::make<FZGridView>(frame); }

  protected:
    void prepareNewCell(UITableViewCell& cell) override;
};
