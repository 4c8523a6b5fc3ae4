#!/usr/bin/python3
"""A box RTSP server made of GStreamer's RTSP server: Digest only, TCP only, mount /desktop, H.264 from x264 with
parameter sets before every key frame, STAP-A and FU-A. Usage: gst_rtsp_peer.py HOST PORT USER PASSWORD.
Prints "ready" once it listens, then one line per OPTIONS, PLAY and TEARDOWN a client sends ("options", "play",
"teardown"); runs until killed."""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

REALM = "LIVE555 Streaming Media"


def main():
    host, port, user, password = sys.argv[1:5]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(host)
    server.set_service(port)

    auth = GstRtspServer.RTSPAuth()
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    auth.set_realm(REALM)
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "box")
    auth.add_digest(user, password, token)
    server.set_auth(auth)

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=718,height=1270,framerate=30/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
        "! video/x-h264,profile=constrained-baseline "
        "! rtph264pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency )")
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role("box", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
    permissions.add_permission_for_role("box", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
    factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/desktop", factory)

    # GStreamer 1.22 aborts on an assertion (gst_rtsp_media_get_rates) when a PLAY reaches a media that is already
    # playing, which a viewer's fresh-key-frame PLAY does. Such a PLAY is answered 455 instead; the stream carries
    # on and brings a key frame every second anyway.
    def on_client(_server, client):
        state = {"playing": False}

        def pre_play(_client, _ctx):
            if state["playing"]:
                print("play-refused", flush=True)
                return GstRtsp.RTSPStatusCode.METHOD_NOT_VALID_IN_THIS_STATE
            state["playing"] = True
            return GstRtsp.RTSPStatusCode.OK

        client.connect("pre-play-request", pre_play)
        for name in ("options", "play", "teardown"):
            client.connect(name + "-request", lambda _client, _ctx, n=name: print(n, flush=True))

    server.connect("client-connected", on_client)

    if server.attach(None) == 0:
        print("attach failed", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
