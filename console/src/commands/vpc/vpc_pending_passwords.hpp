#pragma once
// Proxy records whose rows are committed while their passwords are still on the way to the credential store
// (the store is written after the database lock is released). A listing leaves such records out: shown now they
// would carry the empty column text, and the interface saves records back as listed, which would blank them.
#include <string>
#include <vector>

namespace vornale {

// Marks ids pending for its lifetime. Mark each id before the row that carries it becomes visible (before the
// commit, under the database lock); the marks go when the object does, after the store was written or the rows
// were taken back out.
class PendingVpcPasswords {
 public:
  PendingVpcPasswords() = default;
  PendingVpcPasswords(const PendingVpcPasswords&) = delete;
  PendingVpcPasswords& operator=(const PendingVpcPasswords&) = delete;
  ~PendingVpcPasswords();

  void add(const std::string& id);

 private:
  std::vector<std::string> ids_;
};

// Whether some save or import still owes the store this record's password.
bool vpc_password_pending(const std::string& id);

}  // namespace vornale
