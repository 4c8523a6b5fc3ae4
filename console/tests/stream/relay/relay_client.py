"""A real WebSocket client for the relay test: python3-websockets, run by Debian's /usr/bin/python3.

Usage: relay_client.py PORT DEVICE. Prints one line per finding; the test reads them.
"""
import asyncio
import json
import sys

import websockets


async def main(port, device):
    url = f"ws://127.0.0.1:{port}/stream?device={device}"
    async with websockets.connect(url, max_size=None) as ws:
        meta = json.loads(await asyncio.wait_for(ws.recv(), 5))
        print("meta first:", "ok" if meta.get("type") == "meta" and meta.get("framing") == 2 else meta, flush=True)
        for bad in ["{", '{"op":1}', '{"op":"nope"}', '{"op":"touch","x":"1"}', b"\x01\x02"]:
            await ws.send(bad)
        await ws.send(json.dumps({"op": "touch", "action": 0, "x": 10, "y": 20,
                                  "screenWidth": 100, "screenHeight": 200}))
        while True:
            msg = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(msg, bytes):
                print("video:", msg.hex(), flush=True)
                break
    try:
        async with websockets.connect(url, origin="http://evil.example"):
            print("foreign origin accepted", flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("foreign origin refused:", e.status_code, flush=True)
    async with websockets.connect(url, origin="vornale://localhost") as ws:
        await asyncio.wait_for(ws.recv(), 5)
        print("own origin: ok", flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
