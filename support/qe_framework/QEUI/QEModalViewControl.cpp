/*
 * Presents controllers modally inside a new navigation controller and dismisses them through a
 * tagged back button. Each presentation gets a number that serves both as the button's tag and,
 * written as text, as the key of its entry in _dictNaviModal. The dismiss methods find or imitate
 * that button and pass it to onModalNaviBackBtnPressed, so the bookkeeping happens in one place. A
 * presentation with custom dismissal needs two passes through that handler, with its parent held
 * in _ctrlParentLast in between.
 */
#include "qe_framework/QEModalViewControl.h"

#include <mutex>
#include <vector>

#include "platform/app_environment.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QENavigationBar.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIButton.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UIViewController.h"
#include "ui/UIWindow.h"

namespace {

// The process's presentation counter; a fresh application environment
// starts it again at 0.
int& presentationCounter() {
    static int counter = 0;
    static std::once_flag once;
    // Registered once, on first use. The step calls this function again only when it runs later,
    // by which time the once flag is already settled.
    std::call_once(once, [] { addAppEnvironmentResetStep("qe.modal_counter", [] { presentationCounter() = 0; }); });
    return counter;
}

}  // namespace

std::shared_ptr<UINavigationController> QEModalViewControl::presentModalViewController(
    const std::shared_ptr<UIViewController>& controller, const std::string& dismissCallBack, bool customDismiss,
    const std::shared_ptr<UIViewController>& parentGiven, bool animateAtBegin, bool animateAtEnd) {
    if (!controller) return nullptr;
    std::shared_ptr<UIViewController> parent = parentGiven;
    // Without a given parent, the root controller of the framework's window does the presenting.
    // If there is none either, nothing is presented and the result is null.
    if (!parent) {
        if (std::shared_ptr<UIWindow> window = QEFramework::getObj()->window()) parent = window->rootViewController();
    }
    std::shared_ptr<UINavigationController> nav = QENavigationBar::createControllerForMe();
    if (!nav || !parent) return nullptr;
    nav->setViewControllers({controller});
    auto self = std::static_pointer_cast<QEModalViewControl>(shared_from_this());
    std::shared_ptr<UIBarButtonItem> back =
        QENavigationBar::createBackButtonForMe("返回", self, &QEModalViewControl::onModalNaviBackBtnPressed);
    controller->navigationItem()->setLeftBarButtonItem(back);
    auto button = std::dynamic_pointer_cast<UIButton>(back->customView());
    // Incrementing first makes the first number 1. The tag must stay unchanged afterwards, since
    // it is the only link from the button to its entry.
    int number = ++presentationCounter();
    button->setTag(number);
    _dictNaviModal[std::to_string(number)] = Entry{parent, customDismiss, animateAtEnd};
    parent->presentViewController(nav, animateAtBegin);
    if (!dismissCallBack.empty()) {
        // The controller's navigation item holds this button, so a strong capture of either one in
        // the button's own handler would form a cycle and keep both alive.
        std::weak_ptr<UIViewController> weak = controller;
        std::weak_ptr<UIView> weakButton = button;
        button->addHandler(UIControlEventTouchUpInside, [weak, weakButton, dismissCallBack](UIControl*, UIEvent*) {
            if (auto c = weak.lock()) c->performSelector(dismissCallBack, Value(weakButton.lock()));
        });
    }
    return nav;
}

// With custom dismissal, the first call for tag 3 removes entry "3" and parks its parent without
// dismissing. A second call finds no entry "3" and dismisses the parked parent. Without custom
// dismissal, the first call does it all.
void QEModalViewControl::onModalNaviBackBtnPressed(UIButton* button) {
    if (button == nullptr) return;
    auto keep = shared_from_this();
    auto it = _dictNaviModal.find(std::to_string(button->tag()));
    if (it != _dictNaviModal.end()) {
        // Copied because erasing destroys the stored entry, which is removed before the dismissal
        // so that a nested call does not find it again.
        Entry entry = it->second;
        _dictNaviModal.erase(it);
        if (!entry.customDismiss) {
            if (entry.parent) entry.parent->dismissModalViewControllerAnimated(entry.animated);
        } else {
            _ctrlParentLast = entry.parent;
            _bAnimatedLast = entry.animated;
        }
        return;
    }
    if (_ctrlParentLast) {
        std::shared_ptr<UIViewController> parent = std::move(_ctrlParentLast);
        _ctrlParentLast.reset();
        parent->dismissModalViewControllerAnimated(_bAnimatedLast);
        _bAnimatedLast = true;
    }
}

// The pointer is borrowed from the navigation item and is good only while that item keeps the
// button. Null means there is no controller, no left item, or a left item that is not a button.
UIButton* QEModalViewControl::backButtonOf(const std::shared_ptr<UIViewController>& controller) {
    if (!controller) return nullptr;
    std::shared_ptr<UIBarButtonItem> item = controller->navigationItem()->leftBarButtonItem();
    return item ? dynamic_cast<UIButton*>(item->customView().get()) : nullptr;
}

void QEModalViewControl::dismissModalViewController(const std::shared_ptr<UIViewController>& controller) {
    if (UIButton* button = backButtonOf(controller)) onModalNaviBackBtnPressed(button);
}

void QEModalViewControl::dismissModalViewControllerNoAnimated(const std::shared_ptr<UIViewController>& controller) {
    UIButton* button = backButtonOf(controller);
    if (!button) return;
    auto it = _dictNaviModal.find(std::to_string(button->tag()));
    // The entry is changed before the simulated press, which copies it. With custom dismissal the
    // setting travels on to the parked state.
    if (it != _dictNaviModal.end()) it->second.animated = false;
    onModalNaviBackBtnPressed(button);
}

void QEModalViewControl::dismissAllModalViewControllerAnimated(bool animated) {
    if (_dictNaviModal.empty()) return;
    std::vector<std::string> keys;
    // The keys are copied first because each simulated press erases from the map being walked.
    for (const auto& kv : _dictNaviModal) keys.push_back(kv.first);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto scratch = UIButton::buttonWithType(UIButtonTypeCustom);
        scratch->setTag(std::stol(keys[i]));
        Entry& entry = _dictNaviModal[keys[i]];
        // Turning custom dismissal off makes one press per entry enough. Only the last entry may
        // animate: with three entries and animated true, the flags are false, false, true.
        entry.customDismiss = false;
        entry.animated = i + 1 == keys.size() && animated;
        onModalNaviBackBtnPressed(scratch.get());
    }
}

std::shared_ptr<UIViewController> QEModalViewControl::getParentViewControllerOfCKModal(
    const std::shared_ptr<UIViewController>& controller) const {
    UIButton* button = backButtonOf(controller);
    if (!button) return nullptr;
    // The entry goes at the first back press, so from then on the answer is null, even if a custom
    // dismissal is still pending.
    auto it = _dictNaviModal.find(std::to_string(button->tag()));
    return it == _dictNaviModal.end() ? nullptr : it->second.parent;
}
