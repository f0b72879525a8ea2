/*
 * Works out the peer names each package needs, treating packages that reach each other in a cycle
 * as one group (strongly connected components). open gives base an index, and pushes it onto the
 * stack and the log. link records an edge and pulls low down while the target is unfinished.
 * close, at the root of a component, merges the names of its members and of the finished targets
 * they link to into one shared set. discard rolls back everything opened from base onward. A base
 * must be opened before it is given names or links, and closed after its children.
 */
#include "resolve/internal/peer_needs.h"

#include <algorithm>
#include <utility>

namespace zelk::resolve {

void peerNeeds::open(const std::string& base) {
  entry e;
  e.names = std::make_shared<nameSet>();
  e.index = e.low = counter_++;
  e.logPosition = log_.size();
  e.stackPosition = stack_.size();
  entries_.emplace(base, std::move(e));
  log_.push_back(base);
  stack_.push_back(base);
}

void peerNeeds::addName(std::string_view base, const std::string& name) { at(base).names->insert(name); }

void peerNeeds::link(std::string_view base, std::string child) {
  const entry& target = at(child);
  entry& self = at(base);
  if (!target.done) self.low = std::min(self.low, target.low);
  self.edges.push_back(std::move(child));
}

void peerNeeds::discard(std::string_view base) {
  const entry& e = at(base);
  size_t logPosition = e.logPosition;
  size_t stackPosition = e.stackPosition;
  // The log is in open order, so every entry opened after base is erased too.
  for (size_t i = logPosition; i < log_.size(); ++i) entries_.erase(log_[i]);
  log_.resize(logPosition);
  stack_.resize(stackPosition);
}

void peerNeeds::close(std::string_view base) {
  entry& self = at(base);
  if (self.low != self.index) return;  // part of a cycle closed further up
  // Close the cycle rooted here: one set for all of its members.
  std::vector<std::string> members(stack_.begin() + static_cast<ptrdiff_t>(self.stackPosition), stack_.end());
  stack_.resize(self.stackPosition);
  auto names = std::make_shared<nameSet>();
  for (const std::string& member : members) {
    const entry& e = at(member);
    names->insert(e.names->begin(), e.names->end());
  }
  for (const std::string& member : members) {
    for (const std::string& target : at(member).edges) {
      const entry& other = at(target);
      // Targets that are not done are on the stack, inside this component or an enclosing one, and
      // their names join when that component closes.
      if (other.done) names->insert(other.names->begin(), other.names->end());
    }
  }
  for (const std::string& member : members) {
    entry& e = at(member);
    e.names = names;
    e.done = true;
  }
}

std::string peerNeeds::chain() const {
  std::string out;
  // Joins the walk_ steps with " > ", for example "a > b > c".
  for (const std::string& step : walk_) out += (out.empty() ? "" : " > ") + step;
  return out;
}

}  // namespace zelk::resolve
