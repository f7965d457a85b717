// QEReporter: the UI action reporter, one of the framework object's services
// switched on by number (5). Objects register in a tree with a title and a
// parent object; an action reported at an object becomes the path of titles
// joined with "/" (tab/list/button) plus any extra texts, handed to the
// protocol centre as the request "qe_reportAction:". What happens with it is
// up to the centre's subclass; a centre without the method drops it.
//
// Nodes do not keep their objects alive, and an object is registered only
// while a std::shared_ptr holds it. An object that goes away without
// unregistering is dropped as if it had unregistered (its children move to
// its parent). Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

class QEReporterNode : public NSObject {
  public:
    QEReporterNode() = default;
    QEReporterNode(const NSObject* object, std::string title);

    // The object while it lives; null for the root or after it has gone.
    std::shared_ptr<NSObject> obj() const { return obj_.lock(); }
    bool holds(const NSObject* object) const;
    bool objectGone() const;
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    std::shared_ptr<QEReporterNode> parentNode() const { return parentNode_.lock(); }
    void setParentNode(const std::shared_ptr<QEReporterNode>& parent) { parentNode_ = parent; }
    // Clears object, title and parent.
    void clear();

  private:
    const NSObject* identity_ = nullptr;
    std::weak_ptr<NSObject> obj_;
    std::string title_;
    std::weak_ptr<QEReporterNode> parentNode_;
};

class QEReporter : public NSObject {
  public:
    QEReporter();

    bool isObjExist(const NSObject* object);
    std::shared_ptr<QEReporterNode> findNodeOfObj(const NSObject* object);
    // The titles from below the top of the chain down to the object's,
    // joined with "/"; "" when it is not registered.
    std::string getObjPath(const NSObject* object);

    // Registers the object (not null, not yet registered) under the parent
    // object's node: the root when parentObj is null, no parent at all when
    // parentObj is given but not registered.
    void addObj(const NSObject* object, const std::string& title, const NSObject* parentObj);
    void releaseNode(const std::shared_ptr<QEReporterNode>& node);
    // Unregisters the object; its children move to its parent.
    void removeObj(const NSObject* object);
    // NO when the object is not registered; otherwise its parent becomes the
    // parent object's node, or the root when parentObj is null or unknown.
    bool setParentObj(const NSObject* parentObj, const NSObject* object);
    bool setTitle(const std::string& title, const NSObject* object);

    // The object's path followed by the texts; nothing is sent when that is
    // empty. Request "qe_reportAction:" with [action, [path]].
    void reportActionAtObj(const NSObject* object, int64_t action, const std::vector<std::string>& paramInfo);
    // Request "qe_reportActionDirectly:" with [action, param].
    void reportActionAtObjDirect(const NSObject* object, int64_t action, const Value& directParamInfo);
    // Request "qe_reportActionOnAds:" with [action, ads].
    void reportActionAtObjAds(const NSObject* object, int64_t action, const Value& ads);

    // Registered nodes (tests).
    size_t nodeCount();

  private:
    void dropGoneObjects();
    void removeNode(const std::shared_ptr<QEReporterNode>& node);

    std::vector<std::shared_ptr<QEReporterNode>> _arObjNodes;
    std::shared_ptr<QEReporterNode> _rootNode;
};
