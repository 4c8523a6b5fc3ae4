// The RTSP client's pure parts: response reading over a byte source, headers, SDP, parameter sets, Digest.
#include "stream/rtsp/rtsp_requests.hpp"
#include "stream/rtsp/rtsp_response.hpp"
#include "stream/rtsp/rtsp_sdp.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vornale {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Converting a std::string here keeps embedded NUL bytes, whereas a plain character pointer would
// stop at the first one. That is why frames containing zeros are built below with an explicit
// length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Drives the reader over chunks as a socket would deliver them; an empty deque is end of stream.
Result<RtspResponse> read_from(Bytes pending, std::deque<std::string> chunks) {
  // The pending bytes go in through the constructor, as if an earlier reader had already taken
  // them off the socket.
  RtspResponseReader reader(std::move(pending));
  for (;;) {
    // A step has three outcomes: a failure, a finished response, or an empty optional that asks
    // for more input. The loop feeds the reader only in the last case.
    auto r = reader.step();
    if (!r) return r.failure();
    if (*r) return std::move(**r);
    // With no chunks left the reader is told so and stepped again. That step has to settle on a
    // response or a failure, because an empty optional would bring the loop back here forever.
    if (chunks.empty()) {
      reader.end_of_stream();
      continue;
    }
    std::string c = chunks.front();
    chunks.pop_front();
    // The reader is never fed more than read_size() bytes at a time. The excess returns to the
    // front of the queue, before c is shortened, so no byte is lost or reordered.
    if (c.size() > reader.read_size()) {
      chunks.push_front(c.substr(reader.read_size()));
      c.resize(reader.read_size());
    }
    reader.feed(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
  }
}

TEST(RtspResponse, HeadsBodiesAndLeftovers) {
  // An interleaved frame is '$', a channel byte, a two-byte big-endian length and the payload, so
  // frame1 is channel 0 with the two bytes "ab". The lengths 6 and 5 are spelled out because the
  // literals contain NULs.
  const std::string frame1 = std::string("$\0\0\2ab", 6), frame2 = std::string("$\1\0\1c", 5);
  // The pending part ends after three bytes, inside frame1's four-byte header, so the reader has
  // to join the frame across pending and fed data before it can reach the status line.
  auto r = read_from(bytes(frame1.substr(0, 3)),
                     {frame1.substr(3) + frame2 + "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: +4\r\n\r\nv=0\n",
                      "$\0\0\1z"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status_line, "RTSP/1.0 200 OK");
  // The header text keeps the status line and drops the blank line that ends the head. "+4" counts
  // as the number 4, as the body below shows.
  EXPECT_EQ(r->headers, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: +4");
  EXPECT_EQ(r->body, bytes("v=0\n"));
  // Frames that came before the head are handed back in arrival order, so media received while
  // waiting for a response is not lost.
  EXPECT_EQ(r->leftover, bytes(frame1 + frame2));

  // The first case needs six bytes: "ab", "cd" and "ef" supply them, and the '$' after them is
  // left over. An unusable length is not an error; the bytes after the head then become leftover.
  // An empty first Content-Length wins over a later 2 in the same way.
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::string body;
    std::string leftover;
  } cases[] = {
      {"body split over reads", {"RTSP/1.0 200 OK\r\ncontent-LENGTH: 6\r\n\r\nab", "cd", "ef$"}, "abcdef", "$"},
      {"short body at end of stream", {"RTSP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nabc"}, "abc", ""},
      {"negative length means no body", {"RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc"}, "", "abc"},
      {"letters mean no body", {"RTSP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\nabc"}, "", "abc"},
      {"first length line decides", {"RTSP/1.0 200 OK\r\nContent-Length:\r\nContent-Length: 2\r\n\r\nab"}, "", "ab"},
      {"no length", {"RTSP/1.0 401 Unauthorized\r\n\r\n$"}, "", "$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_from({}, c.chunks);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, bytes(c.body));
    EXPECT_EQ(got->leftover, bytes(c.leftover));
  }
}

TEST(RtspResponse, Failures) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    // An empty string marks a case that must succeed.
    std::string error;
  } cases[] = {
      {"closed before the head ends", {"RTSP/1.0 200 OK\r\n"}, RTSP_PEER_CLOSED},
      {"closed at once", {}, RTSP_PEER_CLOSED},
      {"head beyond 256 KiB", {"RTSP/1.0 200 OK\r\nX: " + std::string(300 * 1024, 'a')}, RTSP_TOO_LONG},
      {"not RTSP", {"HTTP/1.1 200 OK\r\n" + std::string(300 * 1024, 'a')}, RTSP_TOO_LONG},
      {"body beyond 256 KiB", {"RTSP/1.0 200 OK\r\nContent-Length: 262145\r\n\r\n"}, RTSP_TOO_LONG},
      {"length beyond 64 bits is no body", {"RTSP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"}, ""},
  };
  // The limit is 256 * 1024 = 262144 bytes. A length of 262145 fails on the announcement alone,
  // although no body byte arrives and a short body would otherwise be accepted at end of stream.
  // 18446744073709551616 is 2^64, one past the largest 64-bit value, and is treated like a missing
  // length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_from({}, c.chunks);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Exactly the limit still passes, which pins the comparison from the other side.
  auto fits = read_from({}, {"RTSP/1.0 200 OK\r\nContent-Length: 262144\r\n\r\n", std::string(262144, 'b')});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 262144u);
}

TEST(RtspHeaders, SessionAndNonce) {
  // The id ends at the ';', so the timeout parameter is dropped. An empty id counts as none, and
  // unlike Content-Length the header name must match in case.
  EXPECT_EQ(parse_session_header("RTSP/1.0 200 OK\r\nSession: 12AB;timeout=65\r\nCSeq: 3"), "12AB");
  EXPECT_EQ(parse_session_header("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession:   12AB"), "12AB");
  EXPECT_EQ(parse_session_header("RTSP/1.0 200 OK\r\nSession: ;x"), std::nullopt);
  EXPECT_EQ(parse_session_header("RTSP/1.0 200 OK\r\nsession: 12AB"), std::nullopt);
  EXPECT_EQ(find_digest_nonce("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\", nonce=\"abc\""),
            "abc");
  // The nonce is found on whatever header line carries it, not just WWW-Authenticate. Without the
  // closing quote there is no nonce.
  EXPECT_EQ(find_digest_nonce("RTSP/1.0 401 Unauthorized\r\nX-Other: nonce=\"zz\"\r\nCSeq: 1"), "zz");
  EXPECT_EQ(find_digest_nonce("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=\"abc"), std::nullopt);
  EXPECT_EQ(find_digest_nonce("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\""), std::nullopt);
}

TEST(RtspSdp, MediaSizesAndParameterSets) {
  // Each m= line opens a new entry, so the control line before the first one belongs to no medium.
  // Lines may end in CRLF or LF and may be indented, and a second control in the same section
  // replaces the first: track1 gives way to track2.
  const auto media = parse_sdp(
      "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==; framesize=1280-720\r\n"
      "a=control:track1\r\n  a=control: track2  \r\nm=lgcmd 0 RTP/AVP 97\na=control:track3\n"
      "a=framesize:97 720x1280\nm=\n");
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].media, "video");
  EXPECT_EQ(media[0].control, "track2");
  EXPECT_EQ(media[0].sprop_parameter_sets, "Z0IAH5WoFAFuQA==,aM48gA==");
  // This size comes from a parameter inside the fmtp line; the one for media[1] comes from a
  // framesize attribute of its own, after the payload type 97.
  EXPECT_EQ(media[0].frame_size, (FrameSize{1280, 720}));
  EXPECT_EQ(media[1].media, "lgcmd");
  EXPECT_EQ(media[1].control, "track3");
  EXPECT_EQ(media[1].frame_size, (FrameSize{720, 1280}));
  // A bare "m=" still opens an entry, with an empty media name.
  EXPECT_EQ(media[2].media, "");

  // No size remains after the malformed framesize line, although a well-formed 640,480 came before
  // it.
  const auto cleared = parse_sdp("m=video 0\na=x-dimensions: 640,480\na=framesize:96 bad\n");
  EXPECT_EQ(cleared.at(0).frame_size, std::nullopt);

  struct Case {
    const char* text;
    std::optional<FrameSize> size;
  } sizes[] = {
      {"1280x720", FrameSize{1280, 720}}, {"1280,720", FrameSize{1280, 720}}, {"1280-720", FrameSize{1280, 720}},
      {"1280X720", FrameSize{1280, 720}}, {" +1280 x 720 ", FrameSize{1280, 720}}, {"1280x720x9", FrameSize{1280, 720}},
      {"0x720", std::nullopt}, {"1280x0", std::nullopt}, {"1280", std::nullopt}, {"axb", std::nullopt},
      {"4294967296x1", std::nullopt},
  };
  // A third number is ignored, while zero on either side voids the size. 4294967296 is 2^32, one
  // more than 32 bits can hold.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_frame_size(c.text), c.size);
  }

  // Each item is decoded and given a four-byte start code: Z0IA becomes 67 42 00. The blank items
  // between the commas are skipped.
  EXPECT_EQ(sprop_to_annexb("Z0IA, ,aM48gA=="), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}));
  // One bad item empties the whole result, including the valid Z0IA before it.
  EXPECT_TRUE(sprop_to_annexb("Z0IA,aM48gA=").empty());   // not canonical padding
  EXPECT_TRUE(sprop_to_annexb("Z0IA,aM48gB==").empty());  // unused bits set
  EXPECT_TRUE(sprop_to_annexb(",,").empty());
}

TEST(RtspRequests, DigestAndTemplates) {
  const DigestAccount account{"user", "pass"};
  const std::string url = rtsp_base_url("127.0.0.1", 554);
  EXPECT_EQ(url, "rtsp://127.0.0.1:554/desktop");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The realm is not an argument; the header expected below shows the fixed text used for it. That
  // header has no qop, so no client nonce or count is involved.
  EXPECT_EQ(digest_response(account, "abc123", "DESCRIBE", url), "c3d9c1809e5c6198132cf8ca5e9b8fbe");
  EXPECT_EQ(digest_authorization(account, "abc123", "DESCRIBE", url),
            "Digest username=\"user\", realm=\"LIVE555 Streaming Media\", nonce=\"abc123\", "
            "uri=\"rtsp://127.0.0.1:554/desktop\", response=\"c3d9c1809e5c6198132cf8ca5e9b8fbe\"");
  // An empty authorization leaves the header out altogether, as on the first request, before any
  // nonce is known.
  EXPECT_EQ(describe_request(url, 1, ""),
            "DESCRIBE rtsp://127.0.0.1:554/desktop RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  EXPECT_EQ(describe_request(url, 2, "A"),
            "DESCRIBE rtsp://127.0.0.1:554/desktop RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
            "Authorization: A\r\n\r\n");
  // The channel argument is the first of a pair: 0 gives 0-1 and 2 gives 2-3. The first SETUP has
  // no session yet, so an empty id omits the Session line.
  EXPECT_EQ(setup_request(url + "/track1", 3, 0, "", "A"),
            "SETUP rtsp://127.0.0.1:554/desktop/track1 RTSP/1.0\r\nCSeq: 3\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nAuthorization: A\r\n\r\n");
  EXPECT_EQ(setup_request(url + "/track2", 4, 2, "S1", "A"),
            "SETUP rtsp://127.0.0.1:554/desktop/track2 RTSP/1.0\r\nCSeq: 4\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: S1\r\nAuthorization: A\r\n\r\n");
  EXPECT_EQ(play_request(url + "/", 90, "S1", "A"),
            "PLAY rtsp://127.0.0.1:554/desktop/ RTSP/1.0\r\nCSeq: 90\r\nSession: S1\r\nRange: npt=0.000-\r\n"
            "Authorization: A\r\n\r\n");
  EXPECT_EQ(session_request("TEARDOWN", url + "/", 91, "S1", "A"),
            "TEARDOWN rtsp://127.0.0.1:554/desktop/ RTSP/1.0\r\nCSeq: 91\r\nSession: S1\r\nAuthorization: A\r\n\r\n");
}

}  // namespace
}  // namespace vornale
