#pragma once
// Bridging the page and the computer's files: reading a dropped file for the page (base64), staging bytes the
// page holds into the temporary folder so a box can fetch them, and removing a staged file again. Blocking
// functions: the commands run them on workers.
#include "dispatch/ordered_reply.hpp"
#include "setup/states/staged_uploads.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vornale {

inline constexpr std::uint64_t LOCAL_FILE_LIMIT = 512ull * 1024 * 1024;
inline constexpr const char* STAGING_FOLDER_NAME = "vornale-upload";

// "512.0 MB": from kilobytes up, one decimal.
std::string staged_size_text(std::uint64_t bytes);

// The MIME type of a file name by its extension; "application/octet-stream" for anything unknown.
std::string local_file_mime(const std::string& name);

// {name, mime, size, dataB64}.
Result<OrderedJson> read_local_file(const std::string& path);

// The user's own staging folder: STAGING_FOLDER_NAME in the runtime folder ($XDG_RUNTIME_DIR, private to the
// user), else in the temporary folder with the user id appended (the temporary folder is shared by every
// account, so the name must not be one another account could take first).
std::filesystem::path staging_folder();

// Makes the folder (0700) when it is missing and checks that it is the user's alone: another account that made
// it first, or could enter it, could read the staged files or swap one before it is sent on. The failure text
// says what is wrong with it.
Result<void> ensure_private_folder(const std::filesystem::path& dir);

// The staged file's path, registered in `staged`. `staging_dir` is the folder the file goes into: made private
// to the user when missing, and refused unless it is a real folder of the user's that no one else may enter.
Result<std::filesystem::path> stage_local_upload(StagedUploads& staged, const std::filesystem::path& staging_dir,
                                                 const std::string& name, const std::string& data_b64);

// Deletes the file only when this run staged it; anything else is left alone.
void remove_staged_upload(StagedUploads& staged, const std::string& path);

}  // namespace vornale
