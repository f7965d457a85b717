/*
 * Keeps a tree of titled nodes, one per registered object, and turns an object's chain of titles
 * into a slash-separated path for action reports. Nodes refer to their objects weakly, and each
 * lookup of a non-null object first removes nodes whose object has gone, handing their children to
 * the next node up. Reports are packed into a Value array and passed on through qe_protoCallReq.
 * The free functions at the end forward to the framework's reporter and do nothing when there is
 * none.
 */
#include "qe_framework/QEReporter.h"

#include <algorithm>

#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSObject_QEReporter.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEProtoCenter.h"

QEReporterNode::QEReporterNode(const NSObject* object, std::string title)
    : identity_(object), title_(std::move(title)) {
    // The const_cast is needed because a const object would give a weak reference to const. An
    // object no shared_ptr owns leaves the reference expired.
    if (object != nullptr) obj_ = const_cast<NSObject*>(object)->weak_from_this();
}

bool QEReporterNode::holds(const NSObject* object) const {
    // An object at the address of one that has gone is another object.
    return object != nullptr && identity_ == object && !obj_.expired();
}

// The root has a null identity, so it never counts as gone.
bool QEReporterNode::objectGone() const { return identity_ != nullptr && obj_.expired(); }

void QEReporterNode::clear() {
    identity_ = nullptr;
    obj_.reset();
    title_.clear();
    parentNode_.reset();
}

QEReporter::QEReporter() : _rootNode(std::make_shared<QEReporterNode>()) {}

void QEReporter::dropGoneObjects() {
    // Gone nodes are collected first because removeNode erases from _arObjNodes, which would
    // invalidate a loop over it.
    std::vector<std::shared_ptr<QEReporterNode>> gone;
    for (const auto& node : _arObjNodes) {
        if (node->objectGone()) gone.push_back(node);
    }
    for (const auto& node : gone) removeNode(node);
}

std::shared_ptr<QEReporterNode> QEReporter::findNodeOfObj(const NSObject* object) {
    if (object == nullptr) return nullptr;
    dropGoneObjects();
    for (const auto& node : _arObjNodes) {
        if (node->holds(object)) return node;
    }
    return nullptr;
}

bool QEReporter::isObjExist(const NSObject* object) { return findNodeOfObj(object) != nullptr; }

// With "item" under "list" under "main" under the root, the path grows from "item" to "list/item"
// to "main/list/item" and stops at the root. An unregistered object gives an empty path.
std::string QEReporter::getObjPath(const NSObject* object) {
    std::shared_ptr<QEReporterNode> node = findNodeOfObj(object);
    if (!node) return std::string();
    std::string path = node->title();
    // The topmost node of the chain (normally the root) is not part of it;
    // the walk is bounded by the number of nodes, so a cycle cannot hang it.
    std::shared_ptr<QEReporterNode> ancestor = node->parentNode();
    for (size_t steps = 0; ancestor && steps <= _arObjNodes.size(); ++steps) {
        std::shared_ptr<QEReporterNode> above = ancestor->parentNode();
        if (!above) break;
        path = ancestor->title() + "/" + path;
        ancestor = std::move(above);
    }
    return path;
}

void QEReporter::addObj(const NSObject* object, const std::string& title, const NSObject* parentObj) {
    // An object not yet owned by a shared_ptr, such as one still in its constructor, is ignored;
    // its node would count as gone at once.
    if (object == nullptr || const_cast<NSObject*>(object)->weak_from_this().expired()) return;
    // Registering again changes nothing: the first title and parent stay.
    if (isObjExist(object)) return;
    auto node = std::make_shared<QEReporterNode>(object, title);
    if (parentObj == nullptr)
        node->setParentNode(_rootNode);
    else
        node->setParentNode(findNodeOfObj(parentObj));
    _arObjNodes.push_back(std::move(node));
}

void QEReporter::releaseNode(const std::shared_ptr<QEReporterNode>& node) {
    if (node) node->clear();
}

// Children move up to the removed node's parent, so removing "list" turns "main/list/item" into
// "main/item". The parent must be read before the node is cleared, because clearing resets it.
// Callers pass their own shared_ptr, not a reference into _arObjNodes, so the argument survives
// the erase.
void QEReporter::removeNode(const std::shared_ptr<QEReporterNode>& node) {
    std::shared_ptr<QEReporterNode> parent = node->parentNode();
    for (const auto& other : _arObjNodes) {
        if (other->parentNode() == node) other->setParentNode(parent);
    }
    releaseNode(node);
    std::erase(_arObjNodes, node);
}

void QEReporter::removeObj(const NSObject* object) {
    if (std::shared_ptr<QEReporterNode> node = findNodeOfObj(object)) removeNode(node);
}

bool QEReporter::setParentObj(const NSObject* parentObj, const NSObject* object) {
    std::shared_ptr<QEReporterNode> node = findNodeOfObj(object);
    if (!node) return false;
    std::shared_ptr<QEReporterNode> parent = findNodeOfObj(parentObj);
    // A null or unregistered parent puts the node directly under the root.
    node->setParentNode(parent ? parent : _rootNode);
    return true;
}

bool QEReporter::setTitle(const std::string& title, const NSObject* object) {
    std::shared_ptr<QEReporterNode> node = findNodeOfObj(object);
    if (!node) return false;
    node->setTitle(title);
    return true;
}

void QEReporter::reportActionAtObj(const NSObject* object, int64_t action, const std::vector<std::string>& paramInfo) {
    std::string path = getObjPath(object);
    // The extra texts extend the path: "main" with "ok" gives "main/ok". An unregistered object
    // still reports if there are texts, and the path then consists of those alone.
    for (const std::string& text : paramInfo) path = path.empty() ? text : path + "/" + text;
    if (path.empty()) return;
    // The payload is the action followed by a one-element array holding the path.
    qe_protoCallReq(this, QEFrameworkDelegate_qe_reportAction,
                    Value(ValueArray{Value(action), Value(ValueArray{Value(path)})}));
}

// The object is not used, so it need not be registered; the caller's data is passed on without a
// path.
void QEReporter::reportActionAtObjDirect(const NSObject*, int64_t action, const Value& directParamInfo) {
    qe_protoCallReq(this, QEFrameworkDelegate_qe_reportActionDirectly,
                    Value(ValueArray{Value(action), directParamInfo}));
}

void QEReporter::reportActionAtObjAds(const NSObject*, int64_t action, const Value& ads) {
    qe_protoCallReq(this, QEFrameworkDelegate_qe_reportActionOnAds, Value(ValueArray{Value(action), ads}));
}

// The root is not in the list and so is not counted.
size_t QEReporter::nodeCount() {
    dropGoneObjects();
    return _arObjNodes.size();
}

// The category on every object.

namespace {

// The framework object must exist, as it is dereferenced unchecked; the reporter itself may be
// null, which callers test.
std::shared_ptr<QEReporter> reporter() { return QEFramework::getObj()->reporter(); }

}  // namespace

void qe_regQEReporterObj(const NSObject* self, const std::string& title, const NSObject* parentObj) {
    if (auto r = reporter()) r->addObj(self, title, parentObj);
}

void qe_unregQEReporterObj(const NSObject* self) {
    if (auto r = reporter()) r->removeObj(self);
}

bool qe_setQEReporterParentObj(const NSObject* self, const NSObject* parentObj) {
    auto r = reporter();
    // False means either that there is no reporter or that the object is not registered.
    return r ? r->setParentObj(parentObj, self) : false;
}

void qe_setQEReporterObjTitle(const NSObject* self, const std::string& title) {
    if (auto r = reporter()) r->setTitle(title, self);
}

void qe_reportQEAction(const NSObject* self, int64_t action, const std::vector<std::string>& paramInfo) {
    if (auto r = reporter()) r->reportActionAtObj(self, action, paramInfo);
}

void qe_reportQEAction(const NSObject* self, int64_t action, const std::string& param) {
    // Naming the vector type selects the list overload instead of calling this one again.
    qe_reportQEAction(self, action, std::vector<std::string>{param});
}

void qe_reportQEActionDirect(const NSObject* self, int64_t action, const Value& directParamInfo) {
    if (auto r = reporter()) r->reportActionAtObjDirect(self, action, directParamInfo);
}

void qe_reportQEActionAds(const NSObject* self, int64_t action, const Value& ads) {
    if (auto r = reporter()) r->reportActionAtObjAds(self, action, ads);
}
