#pragma once
// A listing of proxy records needs every password at once, and a keyring's cost per entry grows with the number of
// entries it holds (at ten thousand lines, reading them one entry at a time takes half a minute). So besides the one
// entry per record, the store keeps one more entry under its own service: every proxy password by record id, with a
// token. The entry counts as current only while the token in the main database's app_settings is the same; the
// console clears that token before it changes any record's entry and writes both anew afterwards, so a change cut
// short by a crash or a failure leaves an index that is not used. A listing with no current index reads the
// records' entries one by one, as before, and writes the index for the next one.
//
// What the index cannot know: an entry changed by another program (another tool editing the keyring) is shown as
// it was until the console next writes a proxy password or the index entry is removed.
#include "db/alias_db.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace vornale {

inline constexpr const char* VPC_INDEX_SERVICE = "vornale-vpc-index";
inline constexpr const char* VPC_INDEX_ACCOUNT = "passwords";
inline constexpr const char* VPC_INDEX_TOKEN_SETTING = "vpc.password_index_token";

// Every stored proxy password by record id: from the index when it is current, otherwise from the records' own
// entries (and the index is written for the next listing). Talks to the store: never call it under the database lock.
Result<std::unordered_map<std::string, std::string>> vpc_passwords_for_listing(AliasDb& db);

// One change of proxy passwords by the console (a save, an import, moving clear-text passwords). Holds the write
// mutex of proxy passwords for its life. Before its first change it takes the index out of use; finish() puts it
// back, with the changes folded in, when it was current before and every change succeeded.
class VpcPasswordWrites {
 public:
  explicit VpcPasswordWrites(AliasDb& db);
  ~VpcPasswordWrites();
  VpcPasswordWrites(const VpcPasswordWrites&) = delete;
  VpcPasswordWrites& operator=(const VpcPasswordWrites&) = delete;

  Result<void> write(const std::string& id, const std::string& password);
  Result<void> remove(const std::string& id);
  void finish();

 private:
  Result<void> begin();

  AliasDb& db_;
  bool begun_ = false;
  // The index could not be taken out of use: no entry may change.
  Result<void> blocked_;
  // A change failed: the index stays out of use.
  bool failed_ = false;
  // The index as it was when this change began, when it was current then.
  std::optional<std::unordered_map<std::string, std::string>> index_;
};

// Start-up moves entries without the database at hand: removing the index entry takes it out of use just as well.
Result<void> vpc_password_index_drop();

}  // namespace vornale
