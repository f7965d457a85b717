// OstrelNoAuthorityView: the header that the offline-space screen shows over
// its whole height while the member has no offline right. What it shows comes
// from its interface file "OstrelNoAuthorityView". Main thread.
#pragma once

#include <memory>

#include "ui/UIView.h"

class OstrelNoAuthorityView : public UIView {
  public:
    static constexpr const char* kInterfaceFile = "OstrelNoAuthorityView";
    using UIView::UIView;

    // Registers the builder of "OstrelNoAuthorityView" (idempotent).
    static void registerInterfaceFile();
    // A new view from the interface file.
    static std::shared_ptr<OstrelNoAuthorityView> viewFromNib();
};
