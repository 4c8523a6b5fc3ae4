#pragma once
// Storage initialisation at start-up: opens the cloud drive's store and the device-profile library's store
// in the background, settles push tasks the previous run left in flight, lets the web view load drive files,
// and registers DriveState and ProfileLibraryState. A store that fails leaves the rest of the console working.
#include "support/app_handle.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* DRIVE_FOLDER_NAME = "VornaleCloudDrive";
inline constexpr const char* EARLIER_DRIVE_FOLDER_NAME = "MeroviCloudDrive";
inline constexpr const char* APP_DATA_DRIVE_FOLDER_NAME = "CloudDrive";
inline constexpr const char* PROFILE_FOLDER_NAME = "VornaleRealProfile";

inline constexpr const char* DRIVE_INIT_FAILED_PREFIX = "云盘初始化失败，其他功能仍可使用: ";
inline constexpr const char* PROFILE_INIT_FAILED_PREFIX = "参数库初始化失败，其他功能仍可使用: ";

// The folders the default roots are chosen from; none where they are not known.
struct StorageFolders {
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> app_data;
};
StorageFolders storage_folders(AppHandle& app);

// The drive root: a non-blank setting as stored; else Documents/VornaleCloudDrive (renaming an earlier
// MeroviCloudDrive there); else <app data>/CloudDrive; else the relative VornaleCloudDrive.
std::filesystem::path choose_drive_root(const std::optional<std::string>& setting, const StorageFolders& folders,
                                        std::ostream& diag);

// The profile root: a non-blank setting as stored; else Documents/VornaleRealProfile; else under app data.
std::filesystem::path choose_profile_root(const std::optional<std::string>& setting, const StorageFolders& folders);

// The task itself (blocking; run on a worker). Diagnostics go to `diag`, one line each.
void storage_init_task(AppHandle& app, const StorageFolders& folders, std::ostream& diag);

}  // namespace vornale
