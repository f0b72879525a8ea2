#pragma once

// The peer needs of the packages of one resolution: for each base identity
// its own peer names and those of every registry package reachable below
// it. They are found in one depth-first walk that closes each dependency
// cycle as a whole (Tarjan's strongly connected components): every member
// of a cycle gets the same set, and a set is final once its cycle is
// closed, so nothing is ever revisited. The walk itself belongs to the
// graph builder; this keeps its books.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::resolve {

using nameSet = std::set<std::string, std::less<>>;

class peerNeeds {
 public:
  bool contains(std::string_view base) const { return entries_.contains(base); }
  // The needs of base, final once its cycle is closed.
  const nameSet* names(std::string_view base) const { return entries_.find(base)->second.names.get(); }

  // Starts the computation of base, entered in the walk.
  void open(const std::string& base);
  void addName(std::string_view base, const std::string& name);
  // base depends on child, whose computation has returned.
  void link(std::string_view base, std::string child);
  // Leaves base: closes the cycle rooted there, if it is one's root.
  void close(std::string_view base);
  // Takes back the computation of base and of everything it reached, whose
  // sets may be incomplete.
  void discard(std::string_view base);

  // The way down from the package being built, as messages name it:
  // "a@1.0.0 > b@2.0.0".
  std::string chain() const;

  // Keeps base on the walk while it is computed.
  class onWalk {
   public:
    onWalk(peerNeeds& needs, std::string base) : walk_(needs.walk_) { walk_.push_back(std::move(base)); }
    ~onWalk() { walk_.pop_back(); }
    onWalk(const onWalk&) = delete;
    onWalk& operator=(const onWalk&) = delete;

   private:
    std::vector<std::string>& walk_;
  };

 private:
  // The needs of one base identity while they are being computed and
  // after: the names, the registry packages it depends on, and its place
  // in the walk that closes dependency cycles.
  struct entry {
    std::shared_ptr<nameSet> names;
    std::vector<std::string> edges;
    size_t index = 0;
    size_t low = 0;
    size_t logPosition = 0;
    size_t stackPosition = 0;
    bool done = false;
  };
  entry& at(std::string_view base) { return entries_.find(base)->second; }

  std::map<std::string, entry, std::less<>> entries_;
  std::vector<std::string> log_;    // entries in creation order
  std::vector<std::string> stack_;  // entries whose cycle is not closed yet
  size_t counter_ = 0;
  std::vector<std::string> walk_;  // base identities from the package being built down
};

}  // namespace zelk::resolve
