/*
 * Extracts the first embedded picture of an audio file as raw bytes through TagLib.
 * first_cover_picture settles on a Kind, by extension and, only if that is unknown, by the leading
 * bytes; cover_of then opens the file with the matching TagLib class. Formats with an ID3v2 tag or
 * a Vorbis comment share a helper each, while FLAC and MP4 are read in place. Each route ends in
 * bytes_of, which applies the size limit and copies the data out.
 */
#include "commands/cloud_drive/audio_cover.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace vornale {

namespace {

// A cover larger than this is not decoded.
constexpr unsigned MAX_COVER_BYTES = 64u << 20;

enum class Kind { UNKNOWN, MPEG, FLAC, MP4, VORBIS, OPUS, WAV, AIFF };

// Returns a copy, because the TagLib file object that supplied the vector is destroyed when
// cover_of returns.
std::optional<std::string> bytes_of(const TagLib::ByteVector& v) {
  if (v.isEmpty() || v.size() > MAX_COVER_BYTES) return std::nullopt;
  return std::string(v.data(), v.size());
}

std::optional<std::string> first_id3v2_picture(TagLib::ID3v2::Tag* tag) {
  if (!tag) return std::nullopt;
  const TagLib::ID3v2::FrameList& frames = tag->frameListMap()["APIC"];
  for (auto* frame : frames) {
    // The first APIC frame that really is a picture decides: if bytes_of rejects it as empty or
    // too large, later frames are not tried.
    if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) return bytes_of(pic->picture());
  }
  return std::nullopt;
}

std::optional<std::string> first_xiph_picture(TagLib::Ogg::XiphComment* tag) {
  if (!tag) return std::nullopt;
  const auto pictures = tag->pictureList();
  if (pictures.isEmpty()) return std::nullopt;
  return bytes_of(pictures.front()->data());
}

// The extension is lower-cased first, so ".MP3" counts as ".mp3". A recognised extension is final,
// and the content is then not consulted.
Kind kind_from_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp3" || ext == ".mp2") return Kind::MPEG;
  if (ext == ".flac") return Kind::FLAC;
  if (ext == ".m4a" || ext == ".m4b" || ext == ".mp4" || ext == ".aac") return Kind::MP4;
  if (ext == ".ogg" || ext == ".oga") return Kind::VORBIS;
  if (ext == ".opus") return Kind::OPUS;
  if (ext == ".wav") return Kind::WAV;
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return Kind::AIFF;
  return Kind::UNKNOWN;
}

Kind kind_from_content(const std::filesystem::path& file) {
  // 36 bytes reach just to the end of the furthest magic tested, the 8 characters of "OpusHead" at
  // offset 28. A shorter file shrinks `head` to what was read, and `at` rejects any magic that
  // would run past it.
  std::string head(36, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto at = [&](std::size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.compare(pos, magic.size(), magic) == 0;
  };
  // Without a leading ID3 tag, an MPEG stream is known by its frame sync of eleven set bits: 0xFF,
  // then a byte whose top three bits are set, so FF FB matches because 0xFB & 0xE0 is 0xE0.
  if (at(0, "ID3") || (head.size() > 1 && static_cast<unsigned char>(head[0]) == 0xFF &&
                       (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)) {
    return Kind::MPEG;
  }
  if (at(0, "fLaC")) return Kind::FLAC;
  if (at(4, "ftyp")) return Kind::MP4;
  // An Ogg page header is 27 bytes plus a segment table, one byte long here, so the first packet
  // starts at offset 28. Any Ogg stream that does not show "OpusHead" there is treated as Vorbis.
  if (at(0, "OggS")) return at(28, "OpusHead") ? Kind::OPUS : Kind::VORBIS;
  if (at(0, "RIFF") && at(8, "WAVE")) return Kind::WAV;
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return Kind::AIFF;
  return Kind::UNKNOWN;
}

std::optional<std::string> cover_of(Kind kind, const char* path) {
  switch (kind) {
    case Kind::MPEG: {
      // The `false` given to each file constructor skips reading the audio properties, which the
      // cover does not need.
      TagLib::MPEG::File f(path, false);
      // ID3v2Tag(false) gives null instead of creating an empty tag, and first_id3v2_picture
      // accepts null.
      return f.isValid() ? first_id3v2_picture(f.ID3v2Tag(false)) : std::nullopt;
    }
    case Kind::FLAC: {
      TagLib::FLAC::File f(path, false);
      if (!f.isValid()) return std::nullopt;
      // FLAC keeps its pictures in metadata blocks beside the Vorbis comment, the primary tag.
      const auto pictures = f.pictureList();
      return pictures.isEmpty() ? std::nullopt : bytes_of(pictures.front()->data());
    }
    case Kind::MP4: {
      TagLib::MP4::File f(path, false);
      if (!f.isValid() || !f.tag()) return std::nullopt;
      const TagLib::MP4::Item covr = f.tag()->item("covr");
      if (!covr.isValid()) return std::nullopt;
      const auto covers = covr.toCoverArtList();
      return covers.isEmpty() ? std::nullopt : bytes_of(covers.front().data());
    }
    case Kind::VORBIS: {
      TagLib::Ogg::Vorbis::File f(path, false);
      return f.isValid() ? first_xiph_picture(f.tag()) : std::nullopt;
    }
    case Kind::OPUS: {
      TagLib::Ogg::Opus::File f(path, false);
      return f.isValid() ? first_xiph_picture(f.tag()) : std::nullopt;
    }
    case Kind::WAV: {
      TagLib::RIFF::WAV::File f(path, false);
      return f.isValid() && f.hasID3v2Tag() ? first_id3v2_picture(f.ID3v2Tag()) : std::nullopt;
    }
    case Kind::AIFF: {
      TagLib::RIFF::AIFF::File f(path, false);
      return f.isValid() && f.hasID3v2Tag() ? first_id3v2_picture(f.tag()) : std::nullopt;
    }
    case Kind::UNKNOWN: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_cover_picture(const std::filesystem::path& file) {
  Kind kind = kind_from_extension(file);
  if (kind == Kind::UNKNOWN) kind = kind_from_content(file);
  // An exception while the tags are parsed counts as having no cover, so callers handle only the
  // empty optional.
  try {
    return cover_of(kind, file.c_str());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vornale
