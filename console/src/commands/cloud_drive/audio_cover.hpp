#pragma once
// The embedded cover of an audio file: the first picture stored in its primary tag (whatever its picture type),
// the primary tag being the one each format names first (ID3v2 for MP3, WAV and AIFF, the Vorbis comment for
// FLAC and Ogg, the item list for MP4). Another tag's pictures are never looked at.
#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

// The cover's bytes, or none (no tag, no picture, unreadable file). The format is taken from the extension,
// else from the content.
std::optional<std::string> first_cover_picture(const std::filesystem::path& file);

}  // namespace vornale
