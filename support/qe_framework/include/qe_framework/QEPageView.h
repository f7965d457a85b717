// QEPageView: pages side by side, one per view width, with paging, optional
// endless circling (after the last page the first comes again) and an
// optional timed advance that pauses while a finger is on the view. Pages
// are the cells of the horizontal table underneath; a delegate supplies and
// may reuse them. With circling and n pages there are n + 2 cells: cell 0
// shows the last page, cells 1..n pages 0..n-1, cell n+1 the first page.
// QEPageIndicator: a row of dots (or images), one per page, the current one
// drawn in its own colour or image. Main thread.
#pragma once

#include <memory>

#include "qe_framework/QEHorizTableView.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"

class NSTimer;
class QEPageView;

class QEPageViewDelegate {
  public:
    virtual ~QEPageViewDelegate() = default;
    // pageView:pageForIndex:reused:
    virtual std::shared_ptr<UIView> pageView(QEPageView* pageView, long index,
                                             const std::shared_ptr<UIView>& reused) = 0;
    // pageView:pageDidChanged: (optional)
    virtual void pageViewPageDidChanged(QEPageView* /*pageView*/, long /*index*/) {}
};

class QEPageIndicator : public UIView {
  public:
    QEPageIndicator();
    explicit QEPageIndicator(CGRect frame);

    long pageNumber() const { return pageNumber_; }
    void setPageNumber(long n) { pageNumber_ = n; }
    long pageIndex() const { return pageIndex_; }
    // Stores the index and redraws.
    void setPageIndex(long index);
    float gap() const { return gap_; }
    void setGap(float gap) { gap_ = gap; }
    const std::shared_ptr<UIColor>& color() const { return color_; }
    void setColor(std::shared_ptr<UIColor> c) { color_ = std::move(c); }
    const std::shared_ptr<UIColor>& selectedColor() const { return selectedColor_; }
    void setSelectedColor(std::shared_ptr<UIColor> c) { selectedColor_ = std::move(c); }
    const std::shared_ptr<UIImage>& image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> i) { image_ = std::move(i); }
    const std::shared_ptr<UIImage>& selectedImage() const { return selectedImage_; }
    void setSelectedImage(std::shared_ptr<UIImage> i) { selectedImage_ = std::move(i); }

    // The square of dot i: the dots and gaps fill the width.
    CGRect dotRectAtIndex(long i) const;
    void drawRect(CGRect rect) override;

  private:
    long pageNumber_ = 0;
    long pageIndex_ = 0;
    float gap_ = 0;
    std::shared_ptr<UIColor> color_ = UIColor::grayColor();
    std::shared_ptr<UIColor> selectedColor_ = UIColor::whiteColor();
    std::shared_ptr<UIImage> image_, selectedImage_;
};

class QEPageView : public QEHorizTableView, public QEHorizTableViewDataSource {
  public:
    explicit QEPageView(CGRect frame = CGRect{});
    ~QEPageView() override;
    // Makes the page view: its own table data source, paging, exclusive touch.
    static std::shared_ptr<QEPageView> make(CGRect frame);

    long pageNumber() const { return pageNumber_; }
    void setPageNumber(long n) { pageNumber_ = n; }
    long pageIndex() const { return pageIndex_; }
    void setPageIndex(long index) { setPageIndex(index, false); }
    // Scrolls to the page's cell; stores the index at once while nothing is
    // loaded, else when the scroll comes to rest there.
    void setPageIndex(long index, bool animated);
    bool pageCircled() const { return pageCircled_; }
    void setPageCircled(bool on) { pageCircled_ = on; }
    std::shared_ptr<QEPageViewDelegate> pageDelegate() const { return pageDelegate_.lock(); }
    void setPageDelegate(const std::shared_ptr<QEPageViewDelegate>& d) { pageDelegate_ = d; }
    double autoScrollInterval() const { return autoScrollInterval_; }
    // Restarts the advance timer with the interval (none for 0 or less).
    void setAutoScrollInterval(double seconds);
    // The view of the current page while it is on screen.
    std::shared_ptr<UIView> page() const;

    void reloadData();
    void reloadPageAtIndex(long index);
    // The timer's action: one page on when at rest.
    void autoScroll();
    // The cell that shows the page.
    long cellOfPage(long page) const;

    int numberOfCellsInTableView(QEHorizTableView* tableView) override;
    float cellWidthInTableView(QEHorizTableView* tableView) override;
    std::shared_ptr<UIView> tableView(QEHorizTableView* tableView, int index,
                                      const std::shared_ptr<UIView>& reused) override;
    void scrollViewDidScroll(UIScrollView* scrollView) override;
    void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;

    // Whether the advance timer runs (tests).
    bool autoScrollRunning() const;

  private:
    void stopTimer();

    std::shared_ptr<NSTimer> _scrollTimer;
    long pageNumber_ = 0;
    long pageIndex_ = 0;
    bool pageCircled_ = false;
    std::weak_ptr<QEPageViewDelegate> pageDelegate_;
    double autoScrollInterval_ = 0;
};
