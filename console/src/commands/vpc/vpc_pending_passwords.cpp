#include "commands/vpc/vpc_pending_passwords.hpp"

#include <map>
#include <mutex>

namespace vornale {

namespace {

// Id → number of saves and imports that owe it a password (a save and an import may race on one id).
struct PendingIds {
  std::mutex m;
  std::map<std::string, std::size_t, std::less<>> counts;
};

PendingIds& pending_ids() {
  static PendingIds p;
  return p;
}

}  // namespace

PendingVpcPasswords::~PendingVpcPasswords() {
  auto& p = pending_ids();
  std::lock_guard l(p.m);
  for (const auto& id : ids_) {
    auto it = p.counts.find(id);
    if (it != p.counts.end() && --it->second == 0) p.counts.erase(it);
  }
}

void PendingVpcPasswords::add(const std::string& id) {
  auto& p = pending_ids();
  std::lock_guard l(p.m);
  ids_.push_back(id);  // first, so the destructor releases exactly what was counted
  ++p.counts[id];
}

bool vpc_password_pending(const std::string& id) {
  auto& p = pending_ids();
  std::lock_guard l(p.m);
  return p.counts.find(id) != p.counts.end();
}

}  // namespace vornale
